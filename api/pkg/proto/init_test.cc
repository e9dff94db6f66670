/*
 * Checks that InitPackages leaves the whole set of API packages usable. It reads one compiled
 * route from each package that has routes here, then looks up the user schema files in protobuf's
 * generated pool. Both kinds of check depend on the calls at the top of the test.
 */
#include "api/pkg/proto/init.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "api/pkg/proto/agent/v1alpha1/feature/routes.h"
#include "api/pkg/proto/agent/v1alpha1/intent/routes.h"
#include "api/pkg/proto/user/v1alpha1/cluster/namespace/routes.h"
#include "api/pkg/proto/user/v1alpha1/cluster/policy/routes.h"
#include "api/pkg/proto/user/v1alpha1/cluster/routes.h"
#include "api/pkg/proto/user/v1alpha1/policy/template/version/routes.h"

namespace api::pkg::proto {
namespace {

TEST(InitPackagesTest, CompilesRoutesAndBuildsEveryUserSchemaFile) {
  InitPackages();
  // The second call must be harmless, since building the same routes and schema files again is not
  // wanted.
  InitPackages();  // again: nothing changes
  // The agent packages expose a getter per route, while the user packages return one struct with a
  // pattern per binding.
  EXPECT_EQ(agent::v1alpha1::feature::GetRoute().Template(), "/v1alpha1/features/{full_name.name}");
  EXPECT_EQ(agent::v1alpha1::intent::PatchRoute().Template(), "/v1alpha1/intents/{full_name.name}");
  // The ":apply" ending is a custom verb after the last path segment, not part of a variable.
  EXPECT_EQ(user::v1alpha1::cluster::GetRoutes().pattern_cluster_apply_helper_apply_0.Template(),
            "/v1alpha1/clusters:apply");
  EXPECT_EQ(user::v1alpha1::cluster::namespace_::GetRoutes()
                .pattern_namespace_apply_helper_apply_0.Template(),
            "/v1alpha1/clusters/{namespace.full_name.cluster_name}/namespaces:apply");
  EXPECT_EQ(
      user::v1alpha1::cluster::policy::GetRoutes().pattern_policy_apply_helper_apply_0.Template(),
      "/v1alpha1/clusters/{policy.full_name.cluster_name}/policies:apply");
  EXPECT_EQ(user::v1alpha1::policy::template_::version::GetRoutes()
                .pattern_version_resource_service_list_0.Template(),
            "/v1alpha1/policy/templates/{search_scope.template_name}/versions");
  // The generated pool is the process-wide one, so files built by InitPackages are found here
  // without passing anything along.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // The list includes the shared files under common as well as the service files. A new user
  // schema file needs its own entry here, or this test will not notice when it is not built.
  for (const char* path : {
           "user/v1alpha1/common/cluster/cluster.proto",
           "user/v1alpha1/common/cluster/health.proto",
           "user/v1alpha1/common/cluster/network_options.proto",
           "user/v1alpha1/common/cluster/provider_options.proto",
           "user/v1alpha1/common/cluster/providers.proto",
           "user/v1alpha1/cluster/cluster.proto",
           "user/v1alpha1/cluster/cluster_apply.gen.proto",
           "user/v1alpha1/cluster/cluster_helper.proto",
           "user/v1alpha1/cluster/cluster_iam.gen.proto",
           "user/v1alpha1/cluster/cluster_server.gen.proto",
           "user/v1alpha1/cluster/namespace/namespace.proto",
           "user/v1alpha1/cluster/namespace/namespace_apply.gen.proto",
           "user/v1alpha1/cluster/namespace/namespace_iam.gen.proto",
           "user/v1alpha1/cluster/namespace/namespace_server.gen.proto",
           "user/v1alpha1/common/policy/policy.proto",
           "user/v1alpha1/cluster/policy/policy.proto",
           "user/v1alpha1/cluster/policy/policy_apply.gen.proto",
           "user/v1alpha1/cluster/policy/policy_server.gen.proto",
           "user/v1alpha1/policy/template/version/version.proto",
           "user/v1alpha1/policy/template/version/version_server.gen.proto",
       }) {
    // FindFileByName gives null for a file that is not in the pool. EXPECT lets the loop go on, so
    // one run names all the missing paths.
    EXPECT_NE(pool->FindFileByName(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace api::pkg::proto
