#include "platform/thread/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/context/testing/eventually.h"
#include "platform/thread/task.h"
#include "platform/thread/testing/threads.h"

namespace platform::thread {
namespace {

using platform::testing::Eventually;

// A gate many tasks wait on; Open resumes them all.
class Gate {
 public:
  void Arm(std::function<void()> resume) {
    std::lock_guard l(mu_);
    waiting_.push_back(std::move(resume));
  }
  size_t waiting() {
    std::lock_guard l(mu_);
    return waiting_.size();
  }
  void Open() {
    std::vector<std::function<void()>> all;
    {
      std::lock_guard l(mu_);
      all.swap(waiting_);
    }
    for (auto& f : all) f();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> waiting_;
};

Task<int> Waits(Gate& gate) {
  co_await Suspend([&gate](std::function<void()> resume) { gate.Arm(std::move(resume)); });
  co_return 1;
}

// Tasks waiting on a pool hold none of its threads: two threads carry 500
// waiting tasks, which all end once resumed, and the pool starts no more.
TEST(PoolTest, WaitingTasksHoldNoThread) {
  const int before = testing::ThreadsOfThisProcess();
  Gate gate;
  std::atomic<int> ended{0};
  std::vector<Task<int>> tasks;
  {
    Pool pool(2);
    EXPECT_EQ(testing::ThreadsOfThisProcess(), before + 2);
    for (int i = 0; i < 500; ++i) tasks.push_back(Waits(gate));
    for (auto& t : tasks) t.Start(pool, [&ended] { ++ended; });
    ASSERT_TRUE(Eventually([&] { return gate.waiting() == 500; }));
    EXPECT_EQ(testing::ThreadsOfThisProcess(), before + 2);
    EXPECT_EQ(ended.load(), 0);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return ended.load() == 500; }));
  }
  for (auto& t : tasks) EXPECT_EQ(t.Result(), 1);
  EXPECT_TRUE(Eventually([&] { return testing::ThreadsOfThisProcess() == before; }));
}

// Under load the pool starts threads up to its maximum, so that jobs that
// block run side by side, and those beyond its minimum end once idle.
TEST(PoolTest, GrowsUnderLoadAndShrinksBackWhenIdle) {
  const int before = testing::ThreadsOfThisProcess();
  Pool pool({.min_threads = 1, .max_threads = 3, .idle_exit = std::chrono::milliseconds(50)});
  EXPECT_EQ(pool.threads(), 1);
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    pool.Post([&] {
      ++running;
      std::unique_lock l(mu);
      cv.wait(l, [&] { return open; });
      ++done;
    });
  }
  // Three block side by side, the other two wait their turn.
  ASSERT_TRUE(Eventually([&] { return running.load() == 3; }));
  EXPECT_EQ(pool.threads(), 3);
  {
    std::lock_guard l(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return done.load() == 5; }));
  EXPECT_TRUE(Eventually([&] { return pool.threads() == 1; }));
  EXPECT_TRUE(Eventually([&] { return testing::ThreadsOfThisProcess() == before + 1; }));
}

// A pool without a minimum holds no thread at rest: one starts when work
// comes, carries the pool's name and ends once idle, and work posted after
// that starts one again.
TEST(PoolTest, WithoutAMinimumHoldsNoThreadAtRest) {
  const int before = testing::ThreadsOfThisProcess();
  Pool pool({.min_threads = 0,
             .max_threads = 2,
             .idle_exit = std::chrono::milliseconds(20),
             .name = "test-pool"});
  EXPECT_EQ(pool.threads(), 0);
  EXPECT_EQ(testing::ThreadsOfThisProcess(), before);
  for (int round = 0; round < 2; ++round) {
    std::promise<std::string> name;
    pool.Post([&name] { name.set_value(testing::NameOfThisThread()); });
    EXPECT_EQ(name.get_future().get(), "test-pool");
    EXPECT_TRUE(Eventually([&] { return pool.threads() == 0; }));
    EXPECT_TRUE(Eventually([&] { return testing::ThreadsOfThisProcess() == before; }));
  }
}

// Jobs that block never hold up one posted right after them: idle threads
// woken for the jobs before are not counted for the next, which gets a
// thread of its own (up to the maximum).
TEST(PoolTest, AJobPostedBehindBlockedOnesStillRuns) {
  for (int round = 0; round < 20; ++round) {
    Pool pool({.min_threads = 4, .max_threads = 8});
    ASSERT_TRUE(Eventually([&] { return pool.threads() == 4; }));
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> running{0};
    for (int i = 0; i < 5; ++i) {
      pool.Post([&] {
        ++running;
        std::unique_lock l(mu);
        cv.wait(l, [&] { return open; });
      });
    }
    EXPECT_TRUE(Eventually([&] { return running.load() == 5; })) << "round " << round;
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
}

// What is queued when the pool goes still runs before its threads stop.
TEST(PoolTest, DestructorRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    Pool pool(1);
    for (int i = 0; i < 100; ++i) pool.Post([&ran] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 100);
}

}  // namespace
}  // namespace platform::thread
