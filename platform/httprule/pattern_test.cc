#include "platform/httprule/pattern.h"

#include <gtest/gtest.h>

namespace platform::httprule {
namespace {

TEST(PatternTest, BindsLastSegmentWithColon) {
  auto p = Pattern::Compile("/v1alpha1/features/{full_name.name}");
  ASSERT_TRUE(p.ok()) << p.status().message();
  auto m = p->Match("/v1alpha1/features/pxq.limit:cluster.pods");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("full_name.name"), "pxq.limit:cluster.pods");
  EXPECT_EQ(p->BoundFields(), std::vector<std::string>{"full_name.name"});
  EXPECT_FALSE(p->Match("/v1alpha1/features").has_value());
  EXPECT_FALSE(p->Match("/v1alpha1/features/").has_value());
  EXPECT_FALSE(p->Match("/v1alpha1/intents/x").has_value());
  EXPECT_FALSE(p->Match("/v1alpha1/features/a/b").has_value());
}

TEST(PatternTest, LiteralsAndErrors) {
  auto list = Pattern::Compile("/v1alpha1/features");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->Match("/v1alpha1/features").has_value());
  EXPECT_TRUE(list->BoundFields().empty());
  for (const char* bad : {"", "v1", "/", "/a//b", "/{x", "/{}", "/{a..b}", "/a{b}"}) {
    EXPECT_FALSE(Pattern::Compile(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace platform::httprule
