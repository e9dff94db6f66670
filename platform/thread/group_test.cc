#include "platform/thread/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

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

// A throw fails the group like an error instead of ending the process.
TEST(GroupTest, AThrowIsTheThreadsError) {
  Group group(Context::Background());
  std::atomic<bool> others_saw_end{false};
  group.Go([&] {
    others_saw_end = group.context().WaitFor(10s);
    return Status();
  });
  group.Go([]() -> Status { throw std::runtime_error("boom"); });
  EXPECT_EQ(group.Wait().message(), "uncaught exception: boom");
  EXPECT_TRUE(others_saw_end);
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

// Cancel ends the group's context and nothing above it: the threads that
// watch it return, with no error of their own, and Wait joins them.
TEST(GroupTest, CancelEndsOnlyTheGroup) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  std::atomic<int> ended{0};
  Group group(parent);
  for (int i = 0; i < 3; ++i) {
    group.Go([&] {
      if (!group.context().WaitFor(10s)) return Status::Error("not cancelled");
      ++ended;
      return Status();
    });
  }
  group.Cancel();
  EXPECT_TRUE(group.Wait().ok());
  EXPECT_EQ(ended, 3);
  EXPECT_FALSE(parent.Done());
}

// Threads started from inside the group while Wait runs are joined by it,
// and their errors count.
TEST(GroupTest, WaitJoinsThreadsStartedWhileItWaits) {
  Group group(Context::Background());
  std::atomic<bool> late_done{false};
  group.Go([&] {
    // Wait is joining this thread by now.
    std::this_thread::sleep_for(100ms);
    group.Go([&] {
      std::this_thread::sleep_for(100ms);
      late_done = true;
      return Status::Error("late");
    });
    return Status();
  });
  EXPECT_EQ(group.Wait().message(), "late");
  EXPECT_TRUE(late_done);
}

// A second Wait returns only once every thread is joined, like the first.
TEST(GroupTest, ConcurrentWaitsBothWaitForEveryThread) {
  Group group(Context::Background());
  std::atomic<bool> done{false};
  group.Go([&] {
    std::this_thread::sleep_for(200ms);
    done = true;
    return Status::Error("slow");
  });
  Status other_result;
  bool other_saw_done = false;
  std::thread other([&] {
    other_result = group.Wait();
    other_saw_done = done;
  });
  Status mine = group.Wait();
  EXPECT_TRUE(done);
  EXPECT_EQ(mine.message(), "slow");
  other.join();
  EXPECT_TRUE(other_saw_done);
  EXPECT_EQ(other_result.message(), "slow");
}

}  // namespace
}  // namespace platform::thread
