#ifndef EXTENSION_FRAMEWORK_PKG_AUTH_AUTH_H_
#define EXTENSION_FRAMEWORK_PKG_AUTH_AUTH_H_

// Access-token call credentials: every decorated call context carries the
// token that the access secret holds at that moment, so a rotated token is
// used from the next call on.

#include <memory>
#include <string>

#include "extension-framework/pkg/auth/config.h"
#include "extension-framework/pkg/kubereader/kubereader.h"
#include "platform/context/context.h"
#include "platform/deployment/deployment.h"
#include "platform/log/logger.h"
#include "platform/rpc/metadata.h"
#include "platform/status/status.h"

namespace extension_framework::pkg::auth {

// Key of the current token record in the access secret.
using platform::deployment::kAccessTokenInfoKey;

class AuthContext {
 public:
  virtual ~AuthContext() = default;
  // Reads the access secret through `reader` and returns `ctx` with the
  // single metadata pair "authorization: Bearer <token>".
  virtual platform::Result<platform::Context> GetPelagonAuthContext(
      const platform::Context& ctx, kubereader::KubeReader& reader) const = 0;
};

// The token of a token record, the JSON object {"access_token": "..."}
// (empty when the member is absent or null). A record that is not a JSON
// object (JSON null included) is an error; no error quotes the input.
platform::Result<std::string> ParseTokenInfo(const std::string& json_text);

// An auth context over `config`; `log` already carries "sub-component".
std::shared_ptr<AuthContext> NewAuthContext(AuthConfig config, platform::log_::Logger log);

}  // namespace extension_framework::pkg::auth

#endif  // EXTENSION_FRAMEWORK_PKG_AUTH_AUTH_H_
