#include "platform/thread/close_on_done.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/context/testing/eventually.h"
#include "platform/thread/testing/threads.h"

namespace platform::thread {
namespace {

using namespace std::chrono_literals;
using platform::testing::Eventually;

// What a closer usually ends: a call that blocks until its resource is
// closed (a send on a stream nobody reads).
class Blocking {
 public:
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    ++closes_;
  }
  void WaitClosed() {
    std::unique_lock l(mu_);
    waiting_ = true;
    cv_.wait(l, [&] { return closed_; });
  }
  // Whether a WaitClosed has taken the lock to wait; it is blocked from the
  // moment it lets the lock go.
  bool waiting() {
    std::lock_guard l(mu_);
    return waiting_;
  }
  int closes() {
    std::lock_guard l(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool waiting_ = false;
  int closes_ = 0;
};

// The context's end closes the resource, which frees a call blocked on it;
// the close runs once, also when Stop follows.
TEST(CloseOnDoneTest, ContextEndClosesOnce) {
  Blocking b;
  auto [ctx, cancel] = WithCancel(Context::Background());
  CloseOnDone closer(ctx, [&] { b.Close(); });
  std::thread canceller([&b, &cancel = cancel] {
    // Ended once the call blocks, so that the close is what frees it.
    EXPECT_TRUE(Eventually([&] { return b.waiting(); })) << "the call never blocked";
    cancel();
  });
  b.WaitClosed();
  canceller.join();
  closer.Stop();
  closer.Stop();
  EXPECT_EQ(b.closes(), 1);
}

// A context that has already ended closes at once.
TEST(CloseOnDoneTest, EndedContextClosesAtOnce) {
  Blocking b;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  CloseOnDone closer(ctx, [&] { b.Close(); });
  EXPECT_TRUE(Eventually([&] { return b.closes() == 1; }));
}

// Stopped before the context ends, the closer never closes, not even when
// the context ends later; the parent context is not ended by it.
TEST(CloseOnDoneTest, StopBeforeTheEndDoesNotClose) {
  Blocking b;
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    CloseOnDone closer(ctx, [&] { b.Close(); });
    closer.Stop();
    EXPECT_FALSE(ctx.Done());
    cancel();
  }
  EXPECT_EQ(b.closes(), 0);
}

// The destructor waits for a close in progress: nothing it uses is gone
// while it runs.
TEST(CloseOnDoneTest, DestructorWaitsForTheClose) {
  std::atomic<bool> started{false}, finished{false};
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    CloseOnDone closer(ctx, [&] {
      started = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    cancel();
    ASSERT_TRUE(Eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(finished);
}

using platform::thread::testing::ThreadsOfThisProcess;

// Waiting closers hold no thread of their own, however many wait.
TEST(CloseOnDoneTest, WaitingClosersHoldNoThreads) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> closes{0};
  {
    // The closers' thread, once made, stays.
    CloseOnDone first(ctx, [&] { ++closes; });
    const int before = ThreadsOfThisProcess();
    std::vector<std::unique_ptr<CloseOnDone>> closers;
    for (int i = 0; i < 100; ++i) {
      closers.push_back(std::make_unique<CloseOnDone>(ctx, [&] { ++closes; }));
    }
    EXPECT_LE(ThreadsOfThisProcess(), before + 1);
    cancel();
    EXPECT_TRUE(Eventually([&] { return closes.load() == 101; }));
  }
  EXPECT_EQ(closes.load(), 101);
}

// A close queued behind a slow one is run by its own Stop rather than
// waited for.
TEST(CloseOnDoneTest, StopRunsAQueuedCloseItself) {
  auto [slow_ctx, slow_cancel] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slow_started{false};
  CloseOnDone slow(slow_ctx, [&] {
    slow_started = true;
    released.wait();
  });
  slow_cancel();
  ASSERT_TRUE(Eventually([&] { return slow_started.load(); }));
  Blocking b;
  CloseOnDone closer(ctx, [&] { b.Close(); });
  cancel();
  closer.Stop();
  EXPECT_EQ(b.closes(), 1);
  release.set_value();
  slow.Stop();
  EXPECT_EQ(b.closes(), 1);
}

// A throwing close does not end the process.
TEST(CloseOnDoneTest, ThrowingCloseIsContained) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  CloseOnDone closer(ctx, [] { throw std::runtime_error("boom"); });
  closer.Stop();
}

}  // namespace
}  // namespace platform::thread
