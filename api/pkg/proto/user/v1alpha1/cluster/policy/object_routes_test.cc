// The cluster policy's object view, scheme builder, routes and filters.

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/route_table.h"
#include "api/pkg/proto/user/v1alpha1/cluster/policy/init.h"
#include "api/pkg/proto/user/v1alpha1/cluster/policy/object.h"
#include "api/pkg/proto/user/v1alpha1/cluster/policy/routes.h"
#include "api/pkg/proto/user/v1alpha1/cluster/policy/scheme.h"
#include "api/pkg/proto/user/v1alpha1/common/policy/init.h"

namespace api::pkg::proto::user::v1alpha1::cluster::policy {
namespace {

using api_machinery::pkg::resource::ErrNotImplemented;
using Bound = std::map<std::string, std::string>;

// Four different values fill the name parts, so a swapped or missing part would show in the
// identifier. The view is then checked without a message, and last through the scheme.
TEST(PolicyObjectTest, IdentifierNameAndScheme) {
  Policy p;
  auto* n = p.mutable_full_name();
  n->set_org_id("o1");
  n->set_vorthal_namespace("ns1");
  n->set_cluster_name("east");
  n->set_name("no-root");
  p.mutable_meta()->set_uid("u1");
  PolicyObject obj(&p);
  EXPECT_EQ(obj.RID().str(), "rid:cp:o1:ns1:east:no-root");
  // As with clusters, the view's namespace is the full identifier; "ns1" alone is not what callers
  // get.
  EXPECT_EQ(obj.GetNamespace(), "rid:cp:o1:ns1:east:no-root");
  EXPECT_EQ(obj.GetName(), "no-root");
  EXPECT_EQ(obj.SelfReference().uid(), "u1");
  EXPECT_TRUE(obj.SetName("x").Is(ErrNotImplemented()));
  EXPECT_EQ(obj.GetObjectKind(), (platform::kube::GroupVersionKind{
                                     "qalm.user.v1alpha1.cluster.policy", "v1alpha1", "Policy"}));
  PolicyObject absent(static_cast<Policy*>(nullptr));
  // Four empty parts leave three separators after the prefix's own colon, hence four colons in a
  // row, one more than for a cluster.
  EXPECT_EQ(absent.RID().str(), "rid:cp::::");
  EXPECT_EQ(absent.GetName(), "");
  EXPECT_EQ(absent.SelfReference().uid(), "");

  platform::manager::Scheme scheme;
  EXPECT_EQ(SchemeBuilder().size(), 1u);
  ASSERT_TRUE(AddToScheme(scheme).ok());
  // The registered kind is compared with the view's own, so the scheme and PolicyTraits cannot
  // drift apart unnoticed.
  EXPECT_EQ(scheme.AllKnownKinds(),
            std::vector<platform::kube::GroupVersionKind>{obj.GetObjectKind()});
}

// The test framework calls SetUp before each test, so the initialisers run more than once in this
// process and depend on repeated calls being harmless.
class PolicyRoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    common::policy::Init();
    Init();
  }
};

TEST_F(PolicyRoutesTest, PatternsAreTheTableRowsAndFollowTheSchema) {
  const Routes& r = GetRoutes();
  const std::vector<int> one = {2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3};
  // Starts with the same twelve values as the sequence above and adds six. The shorter one goes
  // with the paths that end at the collection, the longer one with those that go on to a policy
  // name.
  const std::vector<int> two = {2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 1, 0, 4, 1, 5, 4};
  // Each row gives the method, its compiled pattern, the strings the pattern refers to, the
  // expected sequence and the verb. The string lists have four entries for the short sequence and
  // five for the long one. Only Apply has a verb; its path is otherwise the same as Create's.
  schematest::ExpectRoutesFollowSchema(
      "qalm.user.v1alpha1.cluster.policy",
      {
          {"PolicyApplyHelper.Apply",
           &r.pattern_policy_apply_helper_apply_0,
           {"v1alpha1", "clusters", "policy.full_name.cluster_name", "policies"},
           one,
           "apply"},
          {"PolicyResourceService.Get",
           &r.pattern_policy_resource_service_get_0,
           {"v1alpha1", "clusters", "full_name.cluster_name", "policies", "full_name.name"},
           two,
           ""},
          {"PolicyResourceService.List",
           &r.pattern_policy_resource_service_list_0,
           {"v1alpha1", "clusters", "search_scope.cluster_name", "policies"},
           one,
           ""},
          {"PolicyResourceService.Create",
           &r.pattern_policy_resource_service_create_0,
           {"v1alpha1", "clusters", "policy.full_name.cluster_name", "policies"},
           one,
           ""},
          {"PolicyResourceService.Update",
           &r.pattern_policy_resource_service_update_0,
           {"v1alpha1", "clusters", "policy.full_name.cluster_name", "policies",
            "policy.full_name.name"},
           two,
           ""},
          {"PolicyResourceService.Delete",
           &r.pattern_policy_resource_service_delete_0,
           {"v1alpha1", "clusters", "full_name.cluster_name", "policies", "full_name.name"},
           two,
           ""},
      });
  // The ":apply" suffix is matched as the verb and must not end up in a bound value, so the
  // cluster name is the sole entry.
  EXPECT_EQ(r.pattern_policy_apply_helper_apply_0.Match("/v1alpha1/clusters/east/policies:apply"),
            (Bound{{"policy.full_name.cluster_name", "east"}}));
  // Values are keyed by the full field path, "full_name.name" rather than "name", because that is
  // how the template names them.
  EXPECT_EQ(r.pattern_policy_resource_service_get_0.Match("/v1alpha1/clusters/east/policies/p1"),
            (Bound{{"full_name.cluster_name", "east"}, {"full_name.name", "p1"}}));
}

TEST_F(PolicyRoutesTest, QueryFilters) {
  const Routes& r = GetRoutes();
  // Get and Delete bind the same two fields from the path, so the same expectations hold for both
  // filters.
  for (const auto* f :
       {&r.filter_policy_resource_service_get_0, &r.filter_policy_resource_service_delete_0}) {
    EXPECT_TRUE(f->Filtered("full_name.cluster_name"));
    // A held path also covers whatever lies below it, but not its parent, as the next check shows.
    EXPECT_TRUE(f->Filtered("full_name.name.x"));
    EXPECT_FALSE(f->Filtered("full_name"));
    EXPECT_FALSE(f->Filtered("search_scope.name"));
  }
  EXPECT_TRUE(r.filter_policy_resource_service_list_0.Filtered("search_scope.cluster_name"));
  // The path supplies just the cluster name, so these two scope fields have to stay open to query
  // parameters.
  for (const char* applied : {"search_scope.vorthal_namespace", "search_scope.name"}) {
    EXPECT_FALSE(r.filter_policy_resource_service_list_0.Filtered(applied)) << applied;
  }
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::cluster::policy
