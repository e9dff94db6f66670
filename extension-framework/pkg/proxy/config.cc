#include "extension-framework/pkg/proxy/config.h"

#include "extension-framework/pkg/pelagon/pod_namespace.h"

namespace extension_framework::pkg::proxy {

ProxyConfig DefaultProxyConfig() {
  ProxyConfig c;
  c.ProxySecretName = "pxq-proxy-secret";
  c.ProxySecretNamespace = pelagon::PodNamespaceVariableOrDefault();
  return c;
}

platform::flags::FlagSet ProxyConfig::Flags() {
  const ProxyConfig d = DefaultProxyConfig();
  platform::flags::FlagSet set("proxy-flags");
  set.StringVar(&ProxySecretNamespace, "proxy-secret-namespace", d.ProxySecretNamespace,
                "Namespace in which proxy configuration secret resides");
  set.StringVar(&ProxySecretName, "proxy-secret-name", d.ProxySecretName,
                "Name of secret in which proxy configuration resides");
  return set;
}

}  // namespace extension_framework::pkg::proxy
