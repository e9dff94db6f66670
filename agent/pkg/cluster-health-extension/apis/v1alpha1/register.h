#ifndef AGENT_PKG_CLUSTER_HEALTH_EXTENSION_APIS_V1ALPHA1_REGISTER_H_
#define AGENT_PKG_CLUSTER_HEALTH_EXTENSION_APIS_V1ALPHA1_REGISTER_H_

// The health group version and the registration of its kinds.

#include "platform/kube/gvk.h"
#include "platform/manager/scheme.h"

namespace agent::pkg::cluster_health_extension::apis::v1alpha1 {

// "health." + the product API domain, version "v1alpha1".
const platform::kube::GroupVersion& SchemeGroupVersion();

// Registers the five health kinds with their list kinds and the group
// version's meta kinds.
platform::Status AddHealthToScheme(platform::manager::Scheme& scheme);

// The clusters group's kinds, then the health kinds; the first error.
platform::Status AddToScheme(platform::manager::Scheme& scheme);

}  // namespace agent::pkg::cluster_health_extension::apis::v1alpha1

#endif  // AGENT_PKG_CLUSTER_HEALTH_EXTENSION_APIS_V1ALPHA1_REGISTER_H_
