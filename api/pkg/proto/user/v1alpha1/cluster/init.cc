#include "api/pkg/proto/user/v1alpha1/cluster/init.h"

#include "api/pkg/proto/user/v1alpha1/cluster/routes.h"
#include "pb/user/v1alpha1/cluster/cluster.pb.h"
#include "pb/user/v1alpha1/cluster/cluster_apply.gen.pb.h"
#include "pb/user/v1alpha1/cluster/cluster_helper.pb.h"
#include "pb/user/v1alpha1/cluster/cluster_iam.gen.pb.h"
#include "pb/user/v1alpha1/cluster/cluster_server.gen.pb.h"

namespace api::pkg::proto::user::v1alpha1::cluster {

void Init() {
  InitRoutes();
  namespace pb = ::qalm::user::v1alpha1::cluster;
  // One type of each file, in file order; asking for its descriptor builds
  // the file (and the files it imports) in the generated pool.
  pb::Cluster::descriptor();
  pb::ApplyClusterRequest::descriptor();
  pb::ClusterReattachRequest::descriptor();
  pb::TestClusterIAMPermissionsRequest::descriptor();
  pb::SearchScope::descriptor();
}

}  // namespace api::pkg::proto::user::v1alpha1::cluster
