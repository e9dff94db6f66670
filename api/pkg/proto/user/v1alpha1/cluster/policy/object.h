#ifndef API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_POLICY_OBJECT_H_
#define API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_POLICY_OBJECT_H_

// Resource identifier, self reference and object view of the Policy
// message. The identifier is
// "rid:cp:<org_id>:<vorthal_namespace>:<cluster_name>:<name>" with the parts
// copied as they are.

#include <string_view>

#include "api-machinery/pkg/resource/resource_object.h"
#include "pb/user/v1alpha1/cluster/policy/policy.pb.h"

namespace api::pkg::proto::user::v1alpha1::cluster::policy {

using ::qalm::user::v1alpha1::cluster::policy::Policy;

struct PolicyTraits {
  static constexpr std::string_view kGroup = "qalm.user.v1alpha1.cluster.policy";
  static constexpr std::string_view kKind = "Policy";
  static api_machinery::pkg::rid::RID RID(const Policy& msg);
};

// The object view of a Policy; its RID() and SelfReference() accept an
// absent message.
using PolicyObject = api_machinery::pkg::resource::ResourceObject<Policy, PolicyTraits>;

}  // namespace api::pkg::proto::user::v1alpha1::cluster::policy

#endif  // API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_POLICY_OBJECT_H_
