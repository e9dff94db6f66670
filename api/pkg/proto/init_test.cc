#include "api/pkg/proto/init.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "api/pkg/proto/agent/v1alpha1/feature/routes.h"
#include "api/pkg/proto/agent/v1alpha1/intent/routes.h"
#include "api/pkg/proto/user/v1alpha1/cluster/routes.h"

namespace api::pkg::proto {
namespace {

TEST(InitPackagesTest, CompilesRoutesAndBuildsTheUserSchemas) {
  InitPackages();
  InitPackages();  // again: nothing changes
  EXPECT_EQ(agent::v1alpha1::feature::GetRoute().Template(), "/v1alpha1/features/{full_name.name}");
  EXPECT_EQ(agent::v1alpha1::intent::PatchRoute().Template(), "/v1alpha1/intents/{full_name.name}");
  EXPECT_EQ(user::v1alpha1::cluster::GetRoutes().pattern_ClusterApplyHelper_Apply_0.Template(),
            "/v1alpha1/clusters:apply");
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* path : {"user/v1alpha1/cluster/cluster_server.gen.proto",
                           "user/v1alpha1/common/cluster/provider_options.proto"}) {
    EXPECT_NE(pool->FindFileByName(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace api::pkg::proto
