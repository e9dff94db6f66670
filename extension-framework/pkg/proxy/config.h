#ifndef EXTENSION_FRAMEWORK_PKG_PROXY_CONFIG_H_
#define EXTENSION_FRAMEWORK_PKG_PROXY_CONFIG_H_

// The proxy section of the configuration: where the proxy secret lies.

#include <string>

#include "platform/flags/flagset.h"

namespace extension_framework::pkg::proxy {

struct ProxyConfig {
  std::string proxy_secret_namespace;
  std::string proxy_secret_name = "pxq-proxy-secret";

  // The option set "proxy-flags", bound to this record after resetting it
  // to the defaults.
  platform::flags::FlagSet Flags();
};

// The defaults: "pxq-proxy-secret" in POD_NAMESPACE when it is not empty,
// else in "corvane-system-qalm".
ProxyConfig DefaultProxyConfig();

}  // namespace extension_framework::pkg::proxy

#endif  // EXTENSION_FRAMEWORK_PKG_PROXY_CONFIG_H_
