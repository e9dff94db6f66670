#include "api/pkg/proto/user/v1alpha1/cluster/namespace/init.h"

#include "api/pkg/proto/user/v1alpha1/cluster/namespace/routes.h"
#include "pb/user/v1alpha1/cluster/namespace/namespace.pb.h"
#include "pb/user/v1alpha1/cluster/namespace/namespace_apply.gen.pb.h"
#include "pb/user/v1alpha1/cluster/namespace/namespace_iam.gen.pb.h"
#include "pb/user/v1alpha1/cluster/namespace/namespace_server.gen.pb.h"

namespace api::pkg::proto::user::v1alpha1::cluster::namespace_ {

void Init() {
  InitRoutes();
  namespace pb = ::qalm::user::v1alpha1::cluster::namespace_;
  // One type of each file, in file order; asking for its descriptor builds
  // the file (and the files it imports) in the generated pool.
  pb::Namespace::descriptor();
  pb::ApplyNamespaceRequest::descriptor();
  pb::TestNamespaceIAMPermissionsRequest::descriptor();
  pb::SearchScope::descriptor();
}

}  // namespace api::pkg::proto::user::v1alpha1::cluster::namespace_
