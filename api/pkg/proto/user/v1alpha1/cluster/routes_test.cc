/*
 * Checks the compiled cluster routes from three sides: their internal form against a table and the
 * registered schema, their matching of concrete paths, and the contents of the query filters. A
 * fixture runs the package initialisers, after which the tests read the shared routes through
 * GetRoutes and leave them unchanged. A changed URL has to be carried through the path table, the
 * match cases and, where a path variable moves, the filter expectations.
 */
#include "api/pkg/proto/user/v1alpha1/cluster/routes.h"

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/route_table.h"
#include "api/pkg/proto/user/v1alpha1/cluster/init.h"
#include "api/pkg/proto/user/v1alpha1/common/cluster/init.h"

namespace api::pkg::proto::user::v1alpha1::cluster {
namespace {

using platform::httprule::Pattern;
using platform::httprule::QueryFilter;
using schematest::ExpectRoutesFollowSchema;

class ClusterRoutesTest : public testing::Test {
 protected:
  // gtest calls SetUp before each test, so both initialisers run several times in one process and
  // have to tolerate repeats.
  void SetUp() override {
    common::cluster::Init();
    Init();
  }
};

TEST_F(ClusterRoutesTest, PatternsAreTheTableRowsAndFollowTheSchema) {
  const Routes& r = GetRoutes();
  // Code list shared by the rows whose path is two literals: List, Create and Apply. Apply differs
  // from the other two just in its verb, which is kept apart from the codes.
  const std::vector<int> collection = {2, 0, 2, 1};
  // Code list for two literals followed by one variable. Get, Update and Reattach can share it
  // because the codes do not hold text: the literal and variable names sit in the string list of
  // the row, where Update has cluster.full_name.name in place of full_name.name.
  const std::vector<int> item = {2, 0, 2, 1, 1, 0, 4, 1, 5, 2};
  // A colon starts a verb when it stands in the last segment of the template. In
  // /v1alpha1/clusters:apply it splits off apply and leaves the literal clusters; in
  // /v1alpha1/clusters:reattach/{full_name.name} another segment follows, so clusters:reattach
  // stays one literal and the verb is empty.
  ExpectRoutesFollowSchema("qalm.user.v1alpha1.cluster",
                           {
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
                           });
}

TEST_F(ClusterRoutesTest, MatchesVerbAndColonLiterals) {
  const Routes& r = GetRoutes();
  struct Case {
    const Pattern* pattern;
    std::string path;
    // Holds nullopt when the path must not match, and an empty map when it must match without
    // binding a variable.
    std::optional<std::map<std::string, std::string>> bound;
  };
  using Bound = std::map<std::string, std::string>;
  // Near misses are listed beside the hits: List must refuse /v1alpha1/clusters:apply although it
  // shares both literals with Apply, and Get must refuse the four-segment IAM path.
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
  // These three bindings take full_name.name from the URL, so one expected table serves them all.
  for (const QueryFilter* f :
       {&r.filter_cluster_resource_service_get_0, &r.filter_cluster_resource_service_delete_0,
        &r.filter_cluster_manifest_helper_get_manifest_0}) {
    EXPECT_EQ(f->encoding(), (QueryFilter::Encoding{{"full_name", 0}, {"name", 1}}));
    EXPECT_EQ(f->base(), (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(f->check(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(f->Filtered("full_name.name"));
    // A path beneath the bound field is held back too, while the parent full_name and sibling
    // fields such as full_name.org_id stay open to the query.
    EXPECT_TRUE(f->Filtered("full_name.name.x"));
    for (const char* applied : {"full_name", "full_name.org_id", "full_name.vorthal_namespace",
                                "name", "force", "search_scope.name"}) {
      EXPECT_FALSE(f->Filtered(applied)) << applied;
    }
  }
  // List has no path variable; its filter must have empty tables and still answer Filtered with
  // false rather than fail on them.
  const QueryFilter& list = r.filter_cluster_resource_service_list_0;
  EXPECT_TRUE(list.encoding().empty() && list.base().empty() && list.check().empty());
  for (const char* applied : {"search_scope.vorthal_namespace", "search_scope.name", "query"}) {
    EXPECT_FALSE(list.Filtered(applied)) << applied;
  }
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::cluster
