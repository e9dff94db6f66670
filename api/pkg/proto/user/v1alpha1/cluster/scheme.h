#ifndef API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_SCHEME_H_
#define API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_SCHEME_H_

// Registration of the Cluster object view in a type scheme.

#include <vector>

#include "platform/manager/scheme.h"
#include "platform/status/status.h"

namespace api::pkg::proto::user::v1alpha1::cluster {

// Registers the Cluster object view, the package's one kind, under group
// "qalm.user.v1alpha1.cluster", version "v1alpha1", kind "Cluster".
platform::Status AddToScheme(platform::manager::Scheme& scheme);

// The registration functions of this package, in order.
const std::vector<platform::manager::SchemeFunc>& SchemeBuilder();

}  // namespace api::pkg::proto::user::v1alpha1::cluster

#endif  // API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_SCHEME_H_
