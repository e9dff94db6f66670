/*
 * Builds the identifier of a Namespace message from the four parts of its full name, ordered from
 * organisation down to name.
 */
#include "api/pkg/proto/user/v1alpha1/cluster/namespace/object.h"

namespace api::pkg::proto::user::v1alpha1::cluster::namespace_ {

api_machinery::pkg::rid::RID NamespaceTraits::RID(const Namespace& msg) {
  // An unset full name reads as the default instance, so a bare message gives four empty parts.
  const auto& n = msg.full_name();
  return api_machinery::pkg::resource::MakeRID(
      "ns", {n.org_id(), n.vorthal_namespace(), n.cluster_name(), n.name()});
}

}  // namespace api::pkg::proto::user::v1alpha1::cluster::namespace_
