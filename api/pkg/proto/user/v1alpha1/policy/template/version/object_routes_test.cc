// The policy template version's object view, scheme builder, routes and
// filters.

#include <gtest/gtest.h>

#include "api/pkg/proto/user/v1alpha1/policy/template/version/init.h"
#include "api/pkg/proto/user/v1alpha1/policy/template/version/object.h"
#include "api/pkg/proto/user/v1alpha1/policy/template/version/routes.h"
#include "api/pkg/proto/user/v1alpha1/policy/template/version/scheme.h"
#include "platform/httprule/template.h"

namespace api::pkg::proto::user::v1alpha1::policy::template_::version {
namespace {

using api_machinery::pkg::resource::ErrNotImplemented;
using Bound = std::map<std::string, std::string>;

TEST(VersionObjectTest, IdentifierNameAndScheme) {
  Version v;
  v.mutable_full_name()->set_org_id("o1");
  v.mutable_full_name()->set_template_name("t1");
  v.mutable_full_name()->set_name("r1");
  VersionObject obj(&v);
  EXPECT_EQ(obj.RID().str(), "rid:ptlv:o1:t1:r1");
  // The namespace is the whole identifier, while the name below is only its last part.
  EXPECT_EQ(obj.GetNamespace(), "rid:ptlv:o1:t1:r1");
  EXPECT_EQ(obj.GetName(), "r1");
  // The uid comes from the message's meta, which was never set, so the reference is still built
  // but with an empty uid.
  EXPECT_EQ(obj.SelfReference().uid(), "") << "no meta";
  EXPECT_TRUE(obj.SetUID("x").Is(ErrNotImplemented()));
  EXPECT_EQ(obj.GetObjectKind(),
            (platform::kube::GroupVersionKind{"qalm.user.v1alpha1.policy.template.version",
                                              "v1alpha1", "Version"}));
  // With no full name the three parts are empty but their separators stay: "rid:ptlv:" followed by
  // two more colons.
  Version bare;
  VersionObject empty(&bare);
  EXPECT_EQ(empty.RID().str(), "rid:ptlv:::");
  EXPECT_EQ(empty.GetNamespace(), "rid:ptlv:::");
  EXPECT_EQ(empty.GetName(), "");

  platform::manager::Scheme scheme;
  EXPECT_EQ(SchemeBuilder().size(), 1u);
  ASSERT_TRUE(AddToScheme(scheme).ok());
  // The scheme started empty, so equality shows both that Version was registered and that nothing
  // else was. Comparing with the view's own kind keeps the two from drifting apart.
  EXPECT_EQ(scheme.AllKnownKinds(),
            std::vector<platform::kube::GroupVersionKind>{obj.GetObjectKind()});
}

TEST(VersionRoutesTest, PatternsFiltersAndMatches) {
  // Compiles the routes; GetRoutes on the next line relies on it.
  Init();
  const Routes& r = GetRoutes();
  EXPECT_EQ(
      r.pattern_version_resource_service_get_0.def(),
      platform::httprule::RouteDef({2, 0, 2, 1, 2, 2, 1, 0, 4, 1, 5, 3, 2, 4, 1, 0, 4, 1, 5, 5},
                                   {"v1alpha1", "policy", "templates", "full_name.template_name",
                                    "versions", "full_name.name"}));
  EXPECT_EQ(r.pattern_version_resource_service_list_0.def(),
            platform::httprule::RouteDef(
                {2, 0, 2, 1, 2, 2, 1, 0, 4, 1, 5, 3, 2, 4},
                {"v1alpha1", "policy", "templates", "search_scope.template_name", "versions"}));
  for (const auto* p :
       {&r.pattern_version_resource_service_get_0, &r.pattern_version_resource_service_list_0}) {
    // Derives the definition afresh from the pattern's template text, so the tables written out
    // above cannot disagree with the path they stand for.
    auto derived = platform::httprule::DeriveFromTemplate(p->Template());
    ASSERT_TRUE(derived.ok());
    EXPECT_EQ(*derived, p->def());
  }
  // The bound keys are the field paths in the template's braces and the values are the matching
  // path segments: "t1" and "r1" here.
  EXPECT_EQ(
      r.pattern_version_resource_service_get_0.Match("/v1alpha1/policy/templates/t1/versions/r1"),
      (Bound{{"full_name.template_name", "t1"}, {"full_name.name", "r1"}}));
  EXPECT_EQ(
      r.pattern_version_resource_service_list_0.Match("/v1alpha1/policy/templates/t1/versions"),
      (Bound{{"search_scope.template_name", "t1"}}));

  const auto& get = r.filter_version_resource_service_get_0;
  // A filter holds the fields bound by the path and whatever lies beneath them, so
  // "full_name.name.x" is caught by "full_name.name". The parent "full_name" and the sibling
  // "full_name.org_id" are not.
  EXPECT_TRUE(get.Filtered("full_name.template_name"));
  EXPECT_TRUE(get.Filtered("full_name.name.x"));
  EXPECT_FALSE(get.Filtered("full_name.org_id"));
  EXPECT_FALSE(get.Filtered("full_name"));
  const auto& list = r.filter_version_resource_service_list_0;
  EXPECT_TRUE(list.Filtered("search_scope.template_name"));
  // The list path binds only the template name, so the scope's other field is left unfiltered.
  EXPECT_FALSE(list.Filtered("search_scope.name"));
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::policy::template_::version
