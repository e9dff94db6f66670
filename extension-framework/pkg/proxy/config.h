#ifndef EXTENSION_FRAMEWORK_PKG_PROXY_CONFIG_H_
#define EXTENSION_FRAMEWORK_PKG_PROXY_CONFIG_H_

// The proxy section of the extension configuration: where the proxy secret
// lies.

#include <string>

namespace extension_framework::pkg::proxy {

struct ProxyConfig {
  std::string ProxySecretNamespace;
  std::string ProxySecretName = "pxq-proxy-secret";
};

}  // namespace extension_framework::pkg::proxy

#endif  // EXTENSION_FRAMEWORK_PKG_PROXY_CONFIG_H_
