#include "platform/thread/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/context/testing/eventually.h"
#include "platform/context/testing/fake_clock.h"
#include "platform/thread/pool.h"

namespace platform::thread {
namespace {

using namespace std::chrono_literals;
using platform::testing::Consistently;
using platform::testing::Eventually;
using platform::testing::FakeClock;

// Many tasks wait at once on a pool of one thread: each wait gives the
// thread back, so all of them get to wait, and all end with their context.
TEST(WaitTest, WaitsHoldNoThread) {
  struct Case {
    const char* name;
    std::function<Task<bool>(const Context&)> wait;
  } cases[] = {
      {"until done", [](const Context& ctx) { return UntilDone(ctx); }},
      {"sleep", [](const Context& ctx) { return SleepFor(ctx, *RealClock(), 1h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kTasks = 50;
    Pool pool(1);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> waiting{0};
    std::atomic<int> ended{0};
    std::atomic<int> ended_by_ctx{0};
    auto one = [&](const Context& c2) -> Task<bool> {
      ++waiting;
      bool by_ctx = co_await c.wait(c2);
      co_return by_ctx;
    };
    std::vector<Task<bool>> tasks;
    tasks.reserve(kTasks);
    for (int i = 0; i < kTasks; ++i) tasks.push_back(one(ctx));
    for (auto& t : tasks) {
      t.Start(pool, [&, t = &t] {
        ended_by_ctx += t->Result() ? 1 : 0;
        ++ended;
      });
    }
    ASSERT_TRUE(Eventually([&] { return waiting == kTasks; }));
    EXPECT_EQ(ended, 0);
    cancel();
    ASSERT_TRUE(Eventually([&] { return ended == kTasks; }));
    EXPECT_EQ(ended_by_ctx, kTasks);
  }
}

TEST(WaitTest, SleepForTellsWhetherTheContextEnded) {
  FakeClock clock;
  EXPECT_FALSE(RunInline(SleepFor(Context::Background(), clock, 5s)));
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::duration>{5s}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(RunInline(SleepFor(ctx, *RealClock(), 1h)));
}

// NextTick keeps Ticker::Wait's schedule (one interval on, or at once when
// late, with nothing made up) and consumes no tick on an ended context.
TEST(WaitTest, NextTickKeepsTheTickersSchedule) {
  auto clock = std::make_shared<FakeClock>();
  const Clock::time_point start = clock->Now();
  Ticker ticker(clock, 10s);
  ASSERT_TRUE(RunInline(NextTick(Context::Background(), ticker)));
  EXPECT_EQ(clock->Now() - start, 10s);
  clock->Advance(35s);
  ASSERT_TRUE(RunInline(NextTick(Context::Background(), ticker)));
  EXPECT_EQ(clock->Now() - start, 45s);
  ASSERT_TRUE(RunInline(NextTick(Context::Background(), ticker)));
  EXPECT_EQ(clock->Now() - start, 55s);
  EXPECT_EQ(clock->sleeps(), (std::vector<Clock::duration>{10s, 10s}));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  clock->Advance(1min);
  EXPECT_FALSE(RunInline(NextTick(ctx, ticker)));
  // The tick refused was not taken: the next is at once, from 55 s on.
  ASSERT_TRUE(RunInline(NextTick(Context::Background(), ticker)));
  EXPECT_EQ(clock->Now() - start, 115s);
}

// Released by Open: a task that runs until then.
struct Latch {
  std::mutex mu;
  bool open = false;
  std::function<void()> resume;
  void Open() {
    std::function<void()> r;
    {
      std::lock_guard l(mu);
      open = true;
      r = std::move(resume);
    }
    if (r) r();
  }
};

Task<std::string> AfterLatch(std::shared_ptr<Latch> latch, std::string value, bool fail) {
  co_await Suspend([&](std::function<void()> resume) {
    std::unique_lock l(latch->mu);
    if (!latch->open) {
      latch->resume = std::move(resume);
      return;
    }
    l.unlock();
    resume();
  });
  if (fail) throw std::runtime_error(value);
  co_return value;
}

Task<int> Now(int v) { co_return v; }
Task<int> ThrowsNow() {
  throw std::runtime_error("b failed");
  co_return 0;
}

// Both gives both values however the two end, and rethrows only once both
// have ended: the first task may still use its frame when the second fails.
TEST(WaitTest, BothWaitsForBothTasks) {
  Pool pool(2);
  {
    auto latch = std::make_shared<Latch>();
    std::atomic<bool> ended{false};
    auto both = Both(AfterLatch(latch, "a", false), Now(2));
    both.Start(pool, [&] { ended = true; });
    EXPECT_TRUE(Consistently([&] { return !ended.load(); }, 50ms));
    latch->Open();
    ASSERT_TRUE(Eventually([&] { return ended.load(); }));
    EXPECT_EQ(both.Result(), (std::pair<std::string, int>("a", 2)));
  }
  {
    auto latch = std::make_shared<Latch>();
    std::atomic<bool> ended{false};
    auto both = Both(AfterLatch(latch, "a", false), ThrowsNow());
    both.Start(pool, [&] { ended = true; });
    EXPECT_TRUE(Consistently([&] { return !ended.load(); }, 50ms));
    latch->Open();
    ASSERT_TRUE(Eventually([&] { return ended.load(); }));
    EXPECT_THROW(both.Result(), std::runtime_error);
  }
  {
    auto latch = std::make_shared<Latch>();
    latch->Open();
    auto both = Both(AfterLatch(latch, "a failed", true), Now(2));
    try {
      RunInline(std::move(both));
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "a failed");
    }
  }
}

}  // namespace
}  // namespace platform::thread
