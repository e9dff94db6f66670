/*
 * Joins four name parts, from organisation down to policy, into a policy's identifier; unset parts
 * stay as empty segments.
 */
#include "api/pkg/proto/user/v1alpha1/cluster/policy/object.h"

namespace api::pkg::proto::user::v1alpha1::cluster::policy {

api_machinery::pkg::rid::RID PolicyTraits::RID(const Policy& msg) {
  const auto& n = msg.full_name();
  return api_machinery::pkg::resource::MakeRID(
      "cp", {n.org_id(), n.vorthal_namespace(), n.cluster_name(), n.name()});
}

}  // namespace api::pkg::proto::user::v1alpha1::cluster::policy
