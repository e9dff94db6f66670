// The transport's event loop with fake drivers: what each driver is called
// for, on the loop's thread, and in which order.

#include "platform/kube/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform::kube {
namespace {

using namespace std::chrono_literals;

// Records what the loop calls it for; its deadline, when set, is due once.
class FakeDriver final : public Driver {
 public:
  void RunDue(Clock::time_point now) override {
    std::lock_guard<std::mutex> l(mu);
    thread = std::this_thread::get_id();
    if (deadline && now >= *deadline) {
      deadline.reset();
      ++due;
      cv.notify_all();
    }
  }
  std::optional<Clock::time_point> Next() const override {
    std::lock_guard<std::mutex> l(mu);
    return deadline;
  }
  void OnReady(uint64_t key, uint32_t events) override {
    // Once: the descriptor stays readable.
    if (loop != nullptr) loop->Remove(fd);
    std::lock_guard<std::mutex> l(mu);
    ready.push_back({key, events});
    cv.notify_all();
  }
  void Shutdown() override {
    std::lock_guard<std::mutex> l(mu);
    ++shutdowns;
  }

  void SetDeadline(Clock::time_point at) {
    std::lock_guard<std::mutex> l(mu);
    deadline = at;
  }
  // Waits (30 s at most) until `done` holds under the driver's lock.
  template <typename F>
  bool WaitFor(F done) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 30s, [&] { return done(); });
  }

  // The loop and descriptor watched, set on the loop's thread.
  EventLoop* loop = nullptr;
  int fd = -1;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> deadline;
  int due = 0;
  int shutdowns = 0;
  std::thread::id thread;
  std::vector<std::pair<uint64_t, uint32_t>> ready;
};

// Each driver gets the events of its own descriptors with the keys it gave
// (two drivers may give the same key), its deadline wakes the loop, and
// Stop shuts every driver down once.
TEST(EventLoopTest, EachDriverGetsItsOwnDescriptorsAndDeadlines) {
  FakeDriver first, second;
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  OwnedFd a_read(a[0]), a_write(a[1]), b_read(b[0]), b_write(b[1]);
  {
    EventLoop loop;
    loop.Start("loop-test", {&first, &second});
    const struct {
      FakeDriver* driver;
      int fd;
    } watched[] = {{&first, a_read.get()}, {&second, b_read.get()}};
    for (const auto& w : watched) {
      loop.Post([&loop, w] {
        w.driver->loop = &loop;
        w.driver->fd = w.fd;
        loop.Add(*w.driver, w.fd, EPOLLIN, 7);
      });
    }
    ASSERT_EQ(write(b_write.get(), "x", 1), 1);
    EXPECT_TRUE(second.WaitFor([&] { return !second.ready.empty(); }));
    ASSERT_EQ(write(a_write.get(), "x", 1), 1);
    EXPECT_TRUE(first.WaitFor([&] { return !first.ready.empty(); }));
    // A deadline set on the loop's thread (as drivers set theirs) is kept
    // without anything else happening.
    loop.Post([&] { second.SetDeadline(Driver::Clock::now() + 20ms); });
    EXPECT_TRUE(second.WaitFor([&] { return second.due == 1; }));
    {
      std::lock_guard<std::mutex> l(first.mu);
      EXPECT_EQ(first.due, 0);
      ASSERT_EQ(first.ready.size(), 1u);
      EXPECT_EQ(first.ready.front().first, 7u);
      EXPECT_NE(first.ready.front().second & EPOLLIN, 0u);
      EXPECT_NE(first.thread, std::this_thread::get_id());
    }
    std::lock_guard<std::mutex> l(second.mu);
    ASSERT_EQ(second.ready.size(), 1u);
    EXPECT_EQ(second.ready.front().first, 7u);
  }
  EXPECT_EQ(first.shutdowns, 1);
  EXPECT_EQ(second.shutdowns, 1);
}

// Posted work runs in order on the loop's thread; with a waiter of its own
// the loop waits there and is woken through it, not through its epoll set.
TEST(EventLoopTest, PostedWorkRunsInOrderWhereverTheLoopWaits) {
  class FakeWaiter final : public Waiter {
   public:
    void Wait(int) override {
      std::unique_lock<std::mutex> l(mu);
      ++waits;
      cv.wait_for(l, 1s, [&] { return woken; });
      woken = false;
    }
    void Interrupt() override {
      std::lock_guard<std::mutex> l(mu);
      woken = true;
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    int waits = 0;
  };
  for (bool own_waiter : {false, true}) {
    SCOPED_TRACE(own_waiter ? "the driver's wait" : "epoll");
    FakeDriver driver;
    FakeWaiter waiter;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    {
      EventLoop loop;
      loop.Start("loop-test", {&driver}, own_waiter ? &waiter : nullptr);
      for (int i = 0; i < 100; ++i) {
        loop.Post([&, i] {
          std::lock_guard<std::mutex> l(mu);
          order.push_back(i);
          threads.push_back(std::this_thread::get_id());
          cv.notify_all();
        });
      }
      std::unique_lock<std::mutex> l(mu);
      ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return order.size() == 100; }));
    }
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
    std::lock_guard<std::mutex> l(waiter.mu);
    EXPECT_EQ(waiter.waits > 0, own_waiter);
  }
}

}  // namespace
}  // namespace platform::kube
