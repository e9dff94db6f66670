#ifndef EXTENSION_FRAMEWORK_PKG_AUTH_AUTH_H_
#define EXTENSION_FRAMEWORK_PKG_AUTH_AUTH_H_

// Access-token call credentials: every decorated call context carries the
// token that the access secret holds at that moment, so a rotated token is
// used from the next call on.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "extension-framework/pkg/auth/config.h"
#include "extension-framework/pkg/pelagon/kubereader.h"
#include "platform/context/context.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"

namespace extension_framework::pkg::auth {

// Key of the current token record in the access secret.
inline constexpr char kAccessTokenInfoKey[] = "access_token_info";

// Call metadata to send with a call, lower-case keys.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The outgoing metadata a context carries (empty when none).
Metadata OutgoingMetadata(const platform::Context& ctx);
// A context whose outgoing metadata is exactly `md` (any earlier metadata is
// replaced, not extended).
platform::Context WithOutgoingMetadata(const platform::Context& ctx, Metadata md);

class AuthContext {
 public:
  virtual ~AuthContext() = default;
  // Reads the access secret through `reader` and returns `ctx` with the
  // single metadata pair "authorization: Bearer <token>".
  virtual platform::Result<platform::Context> GetPelagonAuthContext(
      const platform::Context& ctx, pelagon::KubeReader& reader) const = 0;
};

// An auth context over `config`; `log` already carries "sub-component".
std::shared_ptr<AuthContext> NewAuthContext(AuthConfig config, platform::log_::Logger log);

}  // namespace extension_framework::pkg::auth

#endif  // EXTENSION_FRAMEWORK_PKG_AUTH_AUTH_H_
