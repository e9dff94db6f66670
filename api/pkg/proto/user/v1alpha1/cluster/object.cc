/*
 * Joins organisation, namespace and name into a cluster's identifier; unset parts stay as empty
 * segments, as in "rid:c:::".
 */
#include "api/pkg/proto/user/v1alpha1/cluster/object.h"

namespace api::pkg::proto::user::v1alpha1::cluster {

api_machinery::pkg::rid::RID ClusterTraits::RID(const Cluster& msg) {
  const auto& n = msg.full_name();
  return api_machinery::pkg::resource::MakeRID("c", {n.org_id(), n.vorthal_namespace(), n.name()});
}

}  // namespace api::pkg::proto::user::v1alpha1::cluster
