/*
 * Tests the route table of the namespace package against its schema and against sample paths. The
 * fixture runs Init, which compiles the routes and builds the schema files, before a test calls
 * GetRoutes. One test compares each pattern with a hand-written row and then matches real paths;
 * the other asks the query filters which field paths they hold back.
 */
#include "api/pkg/proto/user/v1alpha1/cluster/namespace/routes.h"

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/route_table.h"
#include "api/pkg/proto/user/v1alpha1/cluster/namespace/init.h"

namespace api::pkg::proto::user::v1alpha1::cluster::namespace_ {
namespace {

using platform::httprule::QueryFilter;
using Bound = std::map<std::string, std::string>;

class NamespaceRoutesTest : public testing::Test {
 protected:
  // This runs before each test, which is fine because Init does its work once and later calls do
  // nothing.
  void SetUp() override { Init(); }
};

TEST_F(NamespaceRoutesTest, PatternsAreTheTableRowsAndFollowTheSchema) {
  const Routes& r = GetRoutes();
  // Rows whose paths have the same shape share a list: one serves paths with a single variable
  // that end in the namespaces segment, two those that go on with a second variable. The second
  // list is the first with six more numbers.
  const std::vector<int> one = {2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3};
  const std::vector<int> two = {2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 1, 0, 4, 1, 5, 4};
  // Each row gives the method, its compiled pattern, the path's literals and variable names in
  // path order, the expected number list and the verb. A route added to the package needs a row
  // here as well as a pattern in Build. The verb is empty except for Apply; in the TestPermissions
  // row namespaces:iam is one literal.
  schematest::ExpectRoutesFollowSchema(
      "qalm.user.v1alpha1.cluster.namespace",
      {
          {"NamespaceApplyHelper.Apply",
           &r.pattern_namespace_apply_helper_apply_0,
           {"v1alpha1", "clusters", "namespace.full_name.cluster_name", "namespaces"},
           one,
           "apply"},
          {"NamespaceIAMPolicy.TestPermissions",
           &r.pattern_namespace_iam_policy_test_permissions_0,
           {"v1alpha1", "clusters", "full_name.cluster_name", "namespaces:iam", "full_name.name",
            "testPermissions"},
           {2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 1, 0, 4, 1, 5, 4, 2, 5},
           ""},
          {"NamespaceResourceService.Get",
           &r.pattern_namespace_resource_service_get_0,
           {"v1alpha1", "clusters", "full_name.cluster_name", "namespaces", "full_name.name"},
           two,
           ""},
          {"NamespaceResourceService.List",
           &r.pattern_namespace_resource_service_list_0,
           {"v1alpha1", "clusters", "search_scope.cluster_name", "namespaces"},
           one,
           ""},
          {"NamespaceResourceService.Create",
           &r.pattern_namespace_resource_service_create_0,
           {"v1alpha1", "clusters", "namespace.full_name.cluster_name", "namespaces"},
           one,
           ""},
          {"NamespaceResourceService.Update",
           &r.pattern_namespace_resource_service_update_0,
           {"v1alpha1", "clusters", "namespace.full_name.cluster_name", "namespaces",
            "namespace.full_name.name"},
           two,
           ""},
          {"NamespaceResourceService.Delete",
           &r.pattern_namespace_resource_service_delete_0,
           {"v1alpha1", "clusters", "full_name.cluster_name", "namespaces", "full_name.name"},
           two,
           ""},
      });
  // The verb is not part of what is bound: only the cluster name comes out, under the field path
  // of the apply request.
  EXPECT_EQ(
      r.pattern_namespace_apply_helper_apply_0.Match("/v1alpha1/clusters/east/namespaces:apply"),
      (Bound{{"namespace.full_name.cluster_name", "east"}}));
  EXPECT_EQ(r.pattern_namespace_iam_policy_test_permissions_0.Match(
                "/v1alpha1/clusters/east/namespaces:iam/web/testPermissions"),
            (Bound{{"full_name.cluster_name", "east"}, {"full_name.name", "web"}}));
  EXPECT_EQ(r.pattern_namespace_resource_service_list_0.Match("/v1alpha1/clusters/east/namespaces"),
            (Bound{{"search_scope.cluster_name", "east"}}));
  // Create and Apply are both POST and differ only in the verb, so the create pattern has to
  // refuse a path that ends in :apply, or an apply call could be taken for a create.
  EXPECT_FALSE(r.pattern_namespace_resource_service_create_0.Match(
      "/v1alpha1/clusters/east/namespaces:apply"));
}

TEST_F(NamespaceRoutesTest, QueryFilters) {
  const Routes& r = GetRoutes();
  for (const QueryFilter* f : {&r.filter_namespace_resource_service_get_0,
                               &r.filter_namespace_resource_service_delete_0}) {
    // A filter covers a field path it holds and the paths below it, so full_name.name.x is
    // filtered because full_name.name is held.
    for (const char* filtered : {"full_name.cluster_name", "full_name.name", "full_name.name.x",
                                 "full_name.cluster_name.y"}) {
      EXPECT_TRUE(f->Filtered(filtered)) << filtered;
    }
    // The parent full_name and its other fields are not held, so a query such as full_name.org_id
    // still reaches the request.
    for (const char* applied : {"full_name", "full_name.org_id", "full_name.vorthal_namespace",
                                "search_scope.name", "name"}) {
      EXPECT_FALSE(f->Filtered(applied)) << applied;
    }
  }
  // List binds only the cluster name of its search scope. The other scope fields stay open to the
  // query, and full_name.cluster_name is not filtered since this filter holds a path under
  // search_scope.
  const QueryFilter& list = r.filter_namespace_resource_service_list_0;
  EXPECT_TRUE(list.Filtered("search_scope.cluster_name"));
  EXPECT_TRUE(list.Filtered("search_scope.cluster_name.z"));
  for (const char* applied : {"search_scope", "search_scope.name", "search_scope.workspace_name",
                              "full_name.cluster_name"}) {
    EXPECT_FALSE(list.Filtered(applied)) << applied;
  }
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::cluster::namespace_
