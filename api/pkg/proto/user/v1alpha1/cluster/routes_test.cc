#include "api/pkg/proto/user/v1alpha1/cluster/routes.h"

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/descriptor_table.h"
#include "api/pkg/proto/user/v1alpha1/cluster/init.h"
#include "api/pkg/proto/user/v1alpha1/common/cluster/init.h"
#include "platform/httprule/template.h"

namespace api::pkg::proto::user::v1alpha1::cluster {
namespace {

using platform::httprule::Pattern;
using platform::httprule::QueryFilter;

class ClusterRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    common::cluster::Init();
    Init();
  }
};

// The path template of a method's HTTP rule in the registered schema.
std::string SchemaPath(const std::string& method) {
  return api::pkg::proto::schematest::HttpPath("qalm.user.v1alpha1.cluster." + method);
}

TEST_F(ClusterRoutesTest, PatternsAreTheTableRowsAndFollowTheSchema) {
  const Routes& r = GetRoutes();
  const std::vector<int> collection = {2, 0, 2, 1};
  const std::vector<int> item = {2, 0, 2, 1, 1, 0, 4, 1, 5, 2};
  struct Row {
    std::string method;
    const Pattern* pattern;
    std::vector<std::string> pool;
    std::vector<int> ops;
    std::string verb;
  };
  const std::vector<Row> rows = {
      {"ClusterResourceService.Get",
       &r.pattern_cluster_resource_service_get_0,
       {"v1alpha1", "clusters", "full_name.name"},
       item,
       ""},
      {"ClusterResourceService.List",
       &r.pattern_cluster_resource_service_list_0,
       {"v1alpha1", "clusters"},
       collection,
       ""},
      {"ClusterResourceService.Create",
       &r.pattern_cluster_resource_service_create_0,
       {"v1alpha1", "clusters"},
       collection,
       ""},
      {"ClusterResourceService.Update",
       &r.pattern_cluster_resource_service_update_0,
       {"v1alpha1", "clusters", "cluster.full_name.name"},
       item,
       ""},
      {"ClusterResourceService.Delete",
       &r.pattern_cluster_resource_service_delete_0,
       {"v1alpha1", "clusters", "full_name.name"},
       item,
       ""},
      {"ClusterApplyHelper.Apply",
       &r.pattern_cluster_apply_helper_apply_0,
       {"v1alpha1", "clusters"},
       collection,
       "apply"},
      {"ClusterReattachHelper.Reattach",
       &r.pattern_cluster_reattach_helper_reattach_0,
       {"v1alpha1", "clusters:reattach", "full_name.name"},
       item,
       ""},
      {"ClusterManifestHelper.GetManifest",
       &r.pattern_cluster_manifest_helper_get_manifest_0,
       {"v1alpha1", "clusters:manifest", "full_name.name"},
       item,
       ""},
      {"ClusterIAMPolicy.TestPermissions",
       &r.pattern_cluster_iam_policy_test_permissions_0,
       {"v1alpha1", "clusters:iam", "full_name.name", "testPermissions"},
       {2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3},
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    const auto& def = row.pattern->def();
    EXPECT_EQ(def.version, 1);
    EXPECT_EQ(def.pool, row.pool);
    EXPECT_EQ(def.ops, row.ops);
    EXPECT_EQ(def.verb, row.verb);
    EXPECT_FALSE(def.final_colon);
    // The schema's binding derives to the same definition, which compiles.
    auto derived = platform::httprule::DeriveFromTemplate(SchemaPath(row.method));
    ASSERT_TRUE(derived.ok()) << derived.status().message();
    EXPECT_EQ(*derived, def);
    EXPECT_TRUE(Pattern::Compile(*derived).ok());
    EXPECT_EQ(row.pattern->Template(), SchemaPath(row.method));
  }
}

TEST_F(ClusterRoutesTest, MatchesVerbAndColonLiterals) {
  const Routes& r = GetRoutes();
  struct Case {
    const Pattern* pattern;
    std::string path;
    std::optional<std::map<std::string, std::string>> bound;
  };
  using Bound = std::map<std::string, std::string>;
  const std::vector<Case> cases = {
      {&r.pattern_cluster_apply_helper_apply_0, "/v1alpha1/clusters:apply", Bound{}},
      {&r.pattern_cluster_apply_helper_apply_0, "/v1alpha1/clusters", std::nullopt},
      {&r.pattern_cluster_resource_service_list_0, "/v1alpha1/clusters:apply", std::nullopt},
      {&r.pattern_cluster_resource_service_create_0, "/v1alpha1/clusters", Bound{}},
      {&r.pattern_cluster_iam_policy_test_permissions_0,
       "/v1alpha1/clusters:iam/c1/testPermissions", Bound{{"full_name.name", "c1"}}},
      {&r.pattern_cluster_iam_policy_test_permissions_0, "/v1alpha1/clusters/c1/testPermissions",
       std::nullopt},
      {&r.pattern_cluster_resource_service_get_0, "/v1alpha1/clusters:iam/c1/testPermissions",
       std::nullopt},
      {&r.pattern_cluster_resource_service_get_0, "/v1alpha1/clusters/c1",
       Bound{{"full_name.name", "c1"}}},
      {&r.pattern_cluster_resource_service_update_0, "/v1alpha1/clusters/c1",
       Bound{{"cluster.full_name.name", "c1"}}},
      {&r.pattern_cluster_reattach_helper_reattach_0, "/v1alpha1/clusters:reattach/c1",
       Bound{{"full_name.name", "c1"}}},
      {&r.pattern_cluster_manifest_helper_get_manifest_0, "/v1alpha1/clusters:manifest/c1",
       Bound{{"full_name.name", "c1"}}},
      {&r.pattern_cluster_manifest_helper_get_manifest_0, "/v1alpha1/clusters/c1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pattern->Match(c.path), c.bound) << c.path;
  }
}

TEST_F(ClusterRoutesTest, QueryFilters) {
  const Routes& r = GetRoutes();
  for (const QueryFilter* f :
       {&r.filter_cluster_resource_service_get_0, &r.filter_cluster_resource_service_delete_0,
        &r.filter_cluster_manifest_helper_get_manifest_0}) {
    EXPECT_EQ(f->encoding(), (QueryFilter::Encoding{{"full_name", 0}, {"name", 1}}));
    EXPECT_EQ(f->base(), (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(f->check(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(f->Filtered("full_name.name"));
    EXPECT_TRUE(f->Filtered("full_name.name.x"));
    for (const char* applied : {"full_name", "full_name.org_id", "full_name.vorthal_namespace",
                                "name", "force", "search_scope.name"}) {
      EXPECT_FALSE(f->Filtered(applied)) << applied;
    }
  }
  const QueryFilter& list = r.filter_cluster_resource_service_list_0;
  EXPECT_TRUE(list.encoding().empty() && list.base().empty() && list.check().empty());
  for (const char* applied : {"search_scope.vorthal_namespace", "search_scope.name", "query"}) {
    EXPECT_FALSE(list.Filtered(applied)) << applied;
  }
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::cluster
