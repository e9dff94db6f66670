#include "api/pkg/proto/user/v1alpha1/cluster/policy/init.h"

#include "api/pkg/proto/user/v1alpha1/cluster/policy/routes.h"
#include "pb/user/v1alpha1/cluster/policy/policy.pb.h"
#include "pb/user/v1alpha1/cluster/policy/policy_apply.gen.pb.h"
#include "pb/user/v1alpha1/cluster/policy/policy_server.gen.pb.h"

namespace api::pkg::proto::user::v1alpha1::cluster::policy {

void Init() {
  InitRoutes();
  namespace pb = ::qalm::user::v1alpha1::cluster::policy;
  // One type of each file, in file order; asking for its descriptor builds
  // the file (and the files it imports) in the generated pool.
  pb::Policy::descriptor();
  pb::ApplyPolicyRequest::descriptor();
  pb::SearchScope::descriptor();
}

}  // namespace api::pkg::proto::user::v1alpha1::cluster::policy
