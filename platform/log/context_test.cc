#include "platform/log/context.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::log_ {
namespace {

struct FirstLogger {
  std::string name;
};
struct SecondLogger {
  std::string name;
};

// Each logger type has its own slot; the nearest one wins.
TEST(LoggerInContext, SlotsPerType) {
  Context root = Context::Background();
  EXPECT_EQ(LoggerFrom<FirstLogger>(root), nullptr);
  Context a = WithLogger(root, FirstLogger{"outer"});
  Context b = WithLogger(a, SecondLogger{"second"});
  Context c = WithLogger(b, FirstLogger{"inner"});
  ASSERT_NE(LoggerFrom<FirstLogger>(b), nullptr);
  EXPECT_EQ(LoggerFrom<FirstLogger>(b)->name, "outer");
  EXPECT_EQ(LoggerFrom<FirstLogger>(c)->name, "inner");
  EXPECT_EQ(LoggerFrom<SecondLogger>(c)->name, "second");
  EXPECT_EQ(LoggerFrom<SecondLogger>(a), nullptr);
}

}  // namespace
}  // namespace platform::log_
