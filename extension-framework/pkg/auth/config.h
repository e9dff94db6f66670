#ifndef EXTENSION_FRAMEWORK_PKG_AUTH_CONFIG_H_
#define EXTENSION_FRAMEWORK_PKG_AUTH_CONFIG_H_

// The auth section of the configuration: the cluster resource identifier
// and where the access secret lies.

#include <string>
#include <string_view>

#include "platform/flags/flagset.h"

namespace extension_framework::pkg::auth {

// Why the cluster-id option is deprecated (it still fills ClusterRid).
inline constexpr std::string_view kClusterIDDeprecation =
    "cluster id / rid is not consumed anymore, please make use of uid of the cluster";

struct AuthConfig {
  // The cluster resource identifier (deprecated option, still sent in events).
  std::string cluster_rid;
  std::string auth_access_secret_name = "pxq-access-secret";
  std::string auth_access_secret_namespace;

  // The option set "auth-flags", bound to this record after resetting it to
  // the defaults.
  platform::flags::FlagSet Flags();
};

// The defaults: secret "pxq-access-secret" in POD_NAMESPACE (possibly
// empty), cluster identifier from CLUSTER_RESOURCE_ID (possibly empty).
AuthConfig DefaultAuthConfig();

}  // namespace extension_framework::pkg::auth

#endif  // EXTENSION_FRAMEWORK_PKG_AUTH_CONFIG_H_
