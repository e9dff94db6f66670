#include "platform/template/template.h"

#include <gtest/gtest.h>

namespace platform::template_ {
namespace {

TEST(TemplateTest, Smoke) {
  auto t = Template::Parse("t", "hello {{.name}}");
  ASSERT_TRUE(t.ok()) << t.status().message();
  auto out = t->Execute({{"name", "world"}});
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(*out, "hello world");
}

}  // namespace
}  // namespace platform::template_
