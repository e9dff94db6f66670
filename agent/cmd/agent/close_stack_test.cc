#include "agent/cmd/agent/close_stack.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::cmd::agent {
namespace {

// What start-up registers: sync, health, then the runnables (or the detach
// cancel function); a failing step returns early, after fewer pushes.
std::string CloseAfter(int registered) {
  std::string order;
  {
    CloseStack closers;
    const char* names[] = {"sync ", "health ", "runnables "};
    for (int i = 0; i < registered; ++i) {
      closers.Push([&order, name = names[i]] { order += name; });
    }
  }
  return order;
}

TEST(CloseStackTest, RunsWhatWasRegisteredInReverseOrder) {
  EXPECT_EQ(CloseAfter(3), "runnables health sync ");
  // A failure of the health wiring still closes the sync agent.
  EXPECT_EQ(CloseAfter(1), "sync ");
  EXPECT_EQ(CloseAfter(0), "");
}

TEST(CloseStackTest, DismissForgetsWhatWasRegisteredBefore) {
  std::string order;
  {
    CloseStack closers;
    closers.Push([&] { order += "a"; });
    closers.Dismiss();
    closers.Push([&] { order += "b"; });
  }
  EXPECT_EQ(order, "b");
}

TEST(CloseStackTest, AnEmptyFunctionIsSkipped) {
  std::string order;
  {
    CloseStack closers;
    closers.Push([&] { order += "a"; });
    closers.Push(nullptr);
  }
  EXPECT_EQ(order, "a");
}

}  // namespace
}  // namespace agent::cmd::agent
