#include "platform/thread/task.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace platform::thread {
namespace {

Task<int> One() { co_return 1; }

// A long loop over sub-tasks that end at once: each end is posted, so the
// stack does not grow with the iterations (a nested resume would overflow
// it well before a million).
Task<int> Sum(int n) {
  int total = 0;
  for (int i = 0; i < n; ++i) total += co_await One();
  co_return total;
}

TEST(TaskTest, AwaitedTasksThatEndAtOnceDoNotNest) { EXPECT_EQ(RunInline(Sum(1000000)), 1000000); }

Task<int> Throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

Task<std::string> CatchesBelow() {
  try {
    co_await Throws();
  } catch (const std::exception& e) {
    co_return std::string("caught ") + e.what();
  }
  co_return std::string("nothing");
}

TEST(TaskTest, AThrowReachesTheAwaitingTaskAndTheRunner) {
  EXPECT_EQ(RunInline(CatchesBelow()), "caught boom");
  EXPECT_THROW(RunInline(Throws()), std::runtime_error);
}

// Resumed by whatever `arm` does with the callback: calls it at once, from
// another thread, or keeps it for later.
Task<int> WaitFor(std::function<void(std::function<void()>)> arm) {
  co_await Suspend(std::move(arm));
  co_return 7;
}

TEST(TaskTest, SuspendResumesWhetherCalledAtOnceOrFromAnotherThread) {
  EXPECT_EQ(RunInline(WaitFor([](std::function<void()> resume) { resume(); })), 7);
  std::thread other;
  EXPECT_EQ(RunInline(WaitFor(
                [&](std::function<void()> resume) { other = std::thread(std::move(resume)); })),
            7);
  other.join();
}

}  // namespace
}  // namespace platform::thread
