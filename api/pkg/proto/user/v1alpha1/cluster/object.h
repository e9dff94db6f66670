#ifndef API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_OBJECT_H_
#define API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_OBJECT_H_

// Resource identifier, self reference and object view of the Cluster
// message. The identifier is "rid:c:<org_id>:<vorthal_namespace>:<name>"
// with the parts copied as they are: peers rely on that exact form.

#include <string_view>

#include "api-machinery/pkg/resource/resource_object.h"
#include "pb/user/v1alpha1/cluster/cluster.pb.h"

namespace api::pkg::proto::user::v1alpha1::cluster {

using ::qalm::user::v1alpha1::cluster::Cluster;

struct ClusterTraits {
  static constexpr std::string_view kGroup = "qalm.user.v1alpha1.cluster";
  static constexpr std::string_view kKind = "Cluster";
  static api_machinery::pkg::rid::RID RID(const Cluster& msg);
};

// The object view of a Cluster; its RID() and SelfReference() accept an
// absent message.
using ClusterObject = api_machinery::pkg::resource::ResourceObject<Cluster, ClusterTraits>;

}  // namespace api::pkg::proto::user::v1alpha1::cluster

#endif  // API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_OBJECT_H_
