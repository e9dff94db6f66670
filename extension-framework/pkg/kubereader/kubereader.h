#ifndef EXTENSION_FRAMEWORK_PKG_KUBEREADER_KUBEREADER_H_
#define EXTENSION_FRAMEWORK_PKG_KUBEREADER_KUBEREADER_H_

// The few reads of cluster objects that the control-plane connection needs:
// a secret (the access secret, the proxy secret) and a config map (the
// reverse-proxy settings, the feature flags).

#include <map>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/status/status.h"

namespace extension_framework::pkg::kubereader {

struct SecretData {
  std::map<std::string, std::string> annotations;
  // Values after the API's own base64 decoding.
  std::map<std::string, std::string> data;
};

struct ConfigMapData {
  // Whether the object has a `data` / `binaryData` section at all.
  bool has_data = false;
  std::map<std::string, std::string> data;
  bool has_binary_data = false;
  // Values after the API's base64 decoding.
  std::map<std::string, std::string> binary_data;
};

class KubeReader {
 public:
  virtual ~KubeReader() = default;
  // The secret, nullopt when it does not exist, or the read error.
  virtual platform::Result<std::optional<SecretData>> GetSecret(const platform::Context& ctx,
                                                                const std::string& ns,
                                                                const std::string& name) = 0;
  // The config map, nullopt when it does not exist, or the read error.
  virtual platform::Result<std::optional<ConfigMapData>> GetConfigMap(const platform::Context& ctx,
                                                                      const std::string& ns,
                                                                      const std::string& name) = 0;
};

}  // namespace extension_framework::pkg::kubereader

#endif  // EXTENSION_FRAMEWORK_PKG_KUBEREADER_KUBEREADER_H_
