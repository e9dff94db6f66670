#include "platform/kube/selector.h"

#include <gtest/gtest.h>

namespace platform::kube {
namespace {

TEST(LabelSelector, ParseMatchAndText) {
  StringMap labels = {
      {"app", "web"}, {"tier", "front"}, {"replicas", "3"}, {"example.com/team", "a"}};
  struct Case {
    std::string text;
    bool match;
    std::string canonical;
  };
  for (const Case& c : std::vector<Case>{
           {"", true, ""},
           {"app=web", true, "app=web"},
           {"app==web", true, "app=web"},
           {"app!=web", false, "app!=web"},
           {"missing!=x", true, "missing!=x"},
           {"tier in (front, back)", true, "tier in (back,front)"},
           {"tier notin (front)", false, "tier notin (front)"},
           {"missing notin (x)", true, "missing notin (x)"},
           {"app", true, "app"},
           {"!app", false, "!app"},
           {"!missing", true, "!missing"},
           {"replicas>2,replicas<4", true, "replicas>2,replicas<4"},
           {"replicas>3", false, "replicas>3"},
           {"example.com/team=a, app = web", true, "app=web,example.com/team=a"},
       }) {
    SCOPED_TRACE(c.text);
    auto s = LabelSelector::Parse(c.text);
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(s->Matches(labels), c.match);
    EXPECT_EQ(s->String(), c.canonical);
  }
  for (const char* bad : {"app=", "app in (", "app in (a", "app notin a", "=web", "a b",
                          "replicas>x", "-bad=1", "app=web,", "Upper.Case/x=1"}) {
    SCOPED_TRACE(bad);
    // "app=" is an empty value, which is valid.
    if (std::string(bad) == "app=") {
      EXPECT_TRUE(LabelSelector::Parse(bad).ok());
      continue;
    }
    EXPECT_FALSE(LabelSelector::Parse(bad).ok());
  }
  EXPECT_TRUE(LabelSelector::FromMap({{"app", "web"}}).Matches(labels));
  EXPECT_FALSE(LabelSelector::FromMap({{"app", "db"}}).Matches(labels));
}

}  // namespace
}  // namespace platform::kube
