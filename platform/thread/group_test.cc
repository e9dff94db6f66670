#include "platform/thread/group.h"

#include <gtest/gtest.h>

#include <atomic>

namespace platform::thread {
namespace {

using namespace std::chrono_literals;

TEST(GroupTest, TheFirstErrorEndsTheContextAndIsReturned) {
  Group group(Context::Background());
  std::atomic<bool> others_saw_end{false};
  group.Go([&] {
    // Ends only because another thread failed.
    others_saw_end = group.context().WaitFor(10s);
    return Status::Error("second");
  });
  group.Go([] { return Status::Error("first"); });
  EXPECT_EQ(group.Wait().message(), "first");
  EXPECT_TRUE(others_saw_end);
  EXPECT_TRUE(group.context().Done());
}

TEST(GroupTest, WithoutErrorsWaitSucceedsAndEndsTheContext) {
  auto [parent, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0};
  {
    Group group(parent);
    for (int i = 0; i < 5; ++i)
      group.Go([&] {
        ++ran;
        return Status();
      });
    EXPECT_TRUE(group.Wait().ok());
    EXPECT_TRUE(group.context().Done());
    EXPECT_FALSE(parent.Done());
  }
  EXPECT_EQ(ran, 5);
  // The parent's end reaches the group.
  Group group(parent);
  group.Go([&] { return group.context().WaitFor(10s) ? Status() : Status::Error("not ended"); });
  cancel();
  EXPECT_TRUE(group.Wait().ok());
}

}  // namespace
}  // namespace platform::thread
