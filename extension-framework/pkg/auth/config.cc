/*
 * Fills the auth settings from the environment and lets command-line flags override them. Flags
 * takes the values of DefaultAuthConfig as flag defaults, so the environment is read again at each
 * call.
 */
#include "extension-framework/pkg/auth/config.h"

#include <cstdlib>

namespace extension_framework::pkg::auth {
namespace {
// getenv returns null for an unset variable, and a std::string must not be built from null. Unset
// and empty therefore look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

AuthConfig DefaultAuthConfig() {
  AuthConfig c;
  c.auth_access_secret_name = "pxq-access-secret";
  c.auth_access_secret_namespace = Env("POD_NAMESPACE");
  c.cluster_rid = Env("CLUSTER_RESOURCE_ID");
  return c;
}

// The flags keep pointers to the fields of this record, so it must stay alive and in place while
// the set is in use.
platform::flags::FlagSet AuthConfig::Flags() {
  const AuthConfig d = DefaultAuthConfig();
  platform::flags::FlagSet set("auth-flags");
  set.StringVar(&cluster_rid, "cluster-id", d.cluster_rid, "Resource-RID of the cluster.");
  // Fails only for a flag not defined, and it is defined above.
  set.MarkDeprecated("cluster-id", std::string(kClusterIDDeprecation)).IgnoreError();
  set.StringVar(&auth_access_secret_name, "pxq-access-secret", d.auth_access_secret_name,
                "Name of the secret containing access-token that needs to be created by "
                "Extension Updater.");
  set.StringVar(&auth_access_secret_namespace, "access-secret-namespace",
                d.auth_access_secret_namespace,
                "Namespace where Access Token Secret would be created.");
  return set;
}

}  // namespace extension_framework::pkg::auth
