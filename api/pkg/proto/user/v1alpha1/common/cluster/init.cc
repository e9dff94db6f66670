#include "api/pkg/proto/user/v1alpha1/common/cluster/init.h"

#include "pb/user/v1alpha1/common/cluster/cluster.pb.h"
#include "pb/user/v1alpha1/common/cluster/health.pb.h"
#include "pb/user/v1alpha1/common/cluster/network_options.pb.h"
#include "pb/user/v1alpha1/common/cluster/provider_options.pb.h"
#include "pb/user/v1alpha1/common/cluster/providers.pb.h"

namespace api::pkg::proto::user::v1alpha1::common::cluster {

void Init() {
  namespace pb = ::qalm::user::v1alpha1::common::cluster;
  // One type of each file, in file order; asking for its descriptor builds
  // the file in the generated pool. Repeated calls only read.
  pb::Status::descriptor();
  pb::HealthInfo::descriptor();
  pb::NetworkOptions::descriptor();
  pb::AWSProviderOptions::descriptor();
  pb::KubernetesProvider::descriptor();
}

}  // namespace api::pkg::proto::user::v1alpha1::common::cluster
