#include "extension-framework/pkg/auth/config.h"

#include <cstdlib>

namespace extension_framework::pkg::auth {
namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

AuthConfig DefaultAuthConfig() {
  AuthConfig c;
  c.AuthAccessSecretName = "pxq-access-secret";
  c.AuthAccessSecretNamespace = Env("POD_NAMESPACE");
  c.ClusterRid = Env("CLUSTER_RESOURCE_ID");
  return c;
}

platform::flags::FlagSet AuthConfig::Flags() {
  const AuthConfig d = DefaultAuthConfig();
  platform::flags::FlagSet set("auth-flags");
  set.StringVar(&ClusterRid, "cluster-id", d.ClusterRid, "Resource-RID of the cluster.");
  (void)set.MarkDeprecated("cluster-id", std::string(kClusterIDDeprecation));
  set.StringVar(&AuthAccessSecretName, "pxq-access-secret", d.AuthAccessSecretName,
                "Name of the secret containing access-token that needs to be created by "
                "Extension Updater.");
  set.StringVar(&AuthAccessSecretNamespace, "access-secret-namespace", d.AuthAccessSecretNamespace,
                "Namespace where Access Token Secret would be created.");
  return set;
}

}  // namespace extension_framework::pkg::auth
