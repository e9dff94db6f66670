#include <gtest/gtest.h>

#include "platform/kube/client.h"
#include "platform/kube/options.h"

namespace platform::kube {
namespace {

TEST(ResourcePath, BuildsCoreAndGroupPaths) {
  EXPECT_EQ(*ResourcePath({"", "v1", "pods"}, "", ""), "/api/v1/pods");
  EXPECT_EQ(*ResourcePath({"", "v1", "pods"}, "ns", "p", "status"),
            "/api/v1/namespaces/ns/pods/p/status");
  EXPECT_EQ(*ResourcePath({"apps", "v1", "deployments"}, "ns", "d"),
            "/apis/apps/v1/namespaces/ns/deployments/d");
  EXPECT_EQ(*ResourcePath({"", "v1", "serviceaccounts"}, "ns", "sa", "token"),
            "/api/v1/namespaces/ns/serviceaccounts/sa/token");
  // Characters outside the unreserved set are percent-encoded.
  EXPECT_EQ(*ResourcePath({"", "v1", "configmaps"}, "n", "a b?c#d:e"),
            "/api/v1/namespaces/n/configmaps/a%20b%3Fc%23d%3Ae");
}

TEST(ResourcePath, RefusesTraversal) {
  struct Case {
    std::string ns, name, sub;
  };
  for (const auto& c : std::vector<Case>{{"..", "x", ""},
                                         {".", "x", ""},
                                         {"a/b", "x", ""},
                                         {"ns", "..", ""},
                                         {"ns", "a/../b", ""},
                                         {"ns", "%2e%2e", ""},
                                         {"ns", "x", "../secrets"},
                                         {"ns", "", "status"}}) {
    SCOPED_TRACE(c.ns + "|" + c.name + "|" + c.sub);
    EXPECT_FALSE(ResourcePath({"", "v1", "configmaps"}, c.ns, c.name, c.sub).ok());
  }
  EXPECT_FALSE(ResourcePath({"", "v1", "a/b"}, "", "").ok());
  EXPECT_FALSE(ResourcePath({"x/y", "v1", "a"}, "", "").ok());
  EXPECT_FALSE(ValidatePathSegment("name", "").ok());
}

TEST(PatchType, OnlyTheFourContentTypes) {
  for (PatchType t :
       {PatchType::kJSON, PatchType::kMerge, PatchType::kStrategicMerge, PatchType::kApply}) {
    auto r = ParsePatchType(PatchContentType(t));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, t);
  }
  EXPECT_FALSE(ParsePatchType("application/json").ok());
  EXPECT_FALSE(ParsePatchType("application/merge-patch+json\r\nX-Evil: 1").ok());
}

}  // namespace
}  // namespace platform::kube
