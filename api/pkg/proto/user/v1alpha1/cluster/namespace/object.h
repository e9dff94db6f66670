#ifndef API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_NAMESPACE_OBJECT_H_
#define API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_NAMESPACE_OBJECT_H_

// Resource identifier, self reference and object view of the Namespace
// message. The identifier is
// "rid:ns:<org_id>:<vorthal_namespace>:<cluster_name>:<name>" with the parts
// copied as they are.

#include <string_view>

#include "api-machinery/pkg/resource/resource_object.h"
#include "pb/user/v1alpha1/cluster/namespace/namespace.pb.h"

namespace api::pkg::proto::user::v1alpha1::cluster::namespace_ {

using ::qalm::user::v1alpha1::cluster::namespace_::Namespace;

struct NamespaceTraits {
  static constexpr std::string_view kGroup = "qalm.user.v1alpha1.cluster.namespace";
  static constexpr std::string_view kKind = "Namespace";
  static api_machinery::pkg::rid::RID RID(const Namespace& msg);
};

// The object view of a Namespace; its RID() and SelfReference() accept an
// absent message.
using NamespaceObject = api_machinery::pkg::resource::ResourceObject<Namespace, NamespaceTraits>;

}  // namespace api::pkg::proto::user::v1alpha1::cluster::namespace_

#endif  // API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_NAMESPACE_OBJECT_H_
