#ifndef EXTENSION_FRAMEWORK_PKG_AUTH_CONFIG_H_
#define EXTENSION_FRAMEWORK_PKG_AUTH_CONFIG_H_

// The auth section of the extension configuration.

#include <string>

namespace extension_framework::pkg::auth {

struct AuthConfig {
  // The cluster resource identifier (deprecated option, still sent in events).
  std::string ClusterRid;
  std::string AuthAccessSecretName = "pxq-access-secret";
  std::string AuthAccessSecretNamespace;
};

}  // namespace extension_framework::pkg::auth

#endif  // EXTENSION_FRAMEWORK_PKG_AUTH_CONFIG_H_
