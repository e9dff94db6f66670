#include "platform/status/catch.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {
namespace {

TEST(CatchAllTest, AThrowReadsWithTheBoundarysTexts) {
  const ThrowTexts reconcile{.prefix = "panic: ", .suffix = " [recovered]"};
  const ThrowTexts group{.prefix = "uncaught exception: ", .unknown_error = "uncaught exception"};
  const ThrowTexts cycle{.prefix = "informer cycle aborted: "};
  struct Case {
    const char* name;
    ThrowTexts texts;
    std::function<void()> raise;
    std::string want;
  } cases[] = {
      {"exception", reconcile, [] { throw std::runtime_error("bad state"); },
       "panic: bad state [recovered]"},
      {"unknown", reconcile, [] { throw 42; }, "panic: unknown exception [recovered]"},
      {"unknown whole", group, [] { throw 42; }, "uncaught exception"},
      {"exception of a group", group, [] { throw std::logic_error("boom"); },
       "uncaught exception: boom"},
      {"text", cycle, [] { throw std::string("broke"); }, "informer cycle aborted: broke"},
      {"c text", cycle, [] { throw "plain"; }, "informer cycle aborted: plain"},
      {"null c text", cycle, [] { throw static_cast<const char*>(nullptr); },
       "informer cycle aborted: <nil>"},
      {"index", cycle, [] { (void)std::vector<int>{}.at(3); },
       "informer cycle aborted: vector::_M_range_check: __n (which is 3) >= this->size() "
       "(which is 0)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CatchAll(c.texts, c.raise).message(), c.want) << c.name;
  }
}

TEST(CatchAllTest, AThrownErrorValueIsItself) {
  const Status cause = Status::Error("address already in use");
  const Status raised = Status::Wrap("listening: ", cause);
  Status got = CatchAll("panic: ", [&] { throw raised; });
  EXPECT_EQ(got, raised);
  EXPECT_TRUE(got.Is(cause));
}

TEST(CatchAllTest, NormalReturnsPassThrough) {
  const Status own = Status::Error("own");
  EXPECT_EQ(CatchAll("x: ", [&] { return own; }), own);
  EXPECT_TRUE(CatchAll("x: ", [] {}).ok());
  Result<int> value = CatchAll("x: ", [] { return 7; });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
  Result<int> thrown = CatchAll("x: ", []() -> Result<int> { throw std::runtime_error("no"); });
  EXPECT_EQ(thrown.status().message(), "x: no");
}

}  // namespace
}  // namespace platform
