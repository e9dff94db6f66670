#include "platform/context/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/context/testing/eventually.h"
#include "platform/context/testing/fake_clock.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// Each tick is one interval after the last, or at once when the work since
// the last one ran past it; missed ticks are dropped, not made up, and the
// schedule goes on from the late tick.
TEST(TickerTest, NextTickIsOneIntervalOnOrNowWhenLate) {
  struct Step {
    Clock::duration work;  // time passing before Wait
    Clock::duration tick;  // when the tick comes, from the start
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"on time", {{0s, 10s}, {0s, 20s}, {0s, 30s}}},
      {"short work keeps the schedule", {{3s, 10s}, {9s, 20s}, {1s, 30s}}},
      {"work of exactly one interval", {{10s, 10s}, {10s, 20s}, {10s, 30s}}},
      {"a late tick comes at once, once", {{0s, 10s}, {35s, 45s}, {0s, 55s}, {0s, 65s}}},
      {"late before the first tick", {{25s, 25s}, {0s, 35s}}},
      {"late twice in a row", {{0s, 10s}, {15s, 25s}, {12s, 37s}, {0s, 47s}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    const Clock::time_point start = clock->Now();
    Ticker ticker(clock, 10s);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      clock->Advance(c.steps[i].work);
      ASSERT_TRUE(ticker.Wait(Context::Background())) << "step " << i;
      EXPECT_EQ(clock->Now() - start, c.steps[i].tick) << "step " << i;
    }
  }
}

// A ticker that is due at once does not sleep: the fake clock records only
// the waits that moved the time.
TEST(TickerTest, SleepsOnlyWhenTheTickIsAhead) {
  auto clock = std::make_shared<FakeClock>();
  Ticker ticker(clock, 10s);
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  clock->Advance(30s);
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  clock->Advance(4s);
  ASSERT_TRUE(ticker.Wait(Context::Background()));
  EXPECT_EQ(clock->sleeps(), (std::vector<Clock::duration>{10s, 6s}));
}

// An ended context stops the ticker, also when the tick is overdue; the
// ticker keeps refusing after it.
TEST(TickerTest, EndedContextStops) {
  auto clock = std::make_shared<FakeClock>();
  Ticker ticker(clock, 10s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(ticker.Wait(ctx));
  cancel();
  EXPECT_FALSE(ticker.Wait(ctx));  // tick ahead
  clock->Advance(1min);
  EXPECT_FALSE(ticker.Wait(ctx));  // tick overdue
  EXPECT_FALSE(ticker.Wait(ctx));
}

// The real clock, telling when a sleep on it has begun.
class SleepNotingClock : public Clock {
 public:
  time_point Now() const override { return real_->Now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point deadline) const override {
    real_->WaitUntil(cv, lock, deadline);
  }
  bool Sleep(const Context& ctx, duration d) const override {
    sleeping_ = true;
    return real_->Sleep(ctx, d);
  }
  std::pair<Context, std::function<void()>> Timer(const Context& parent,
                                                  duration d) const override {
    return real_->Timer(parent, d);
  }
  bool sleeping() const { return sleeping_; }

 private:
  std::shared_ptr<Clock> real_ = RealClock();
  mutable std::atomic<bool> sleeping_{false};
};

// A cancel while the ticker waits on the real clock ends the wait: a stop
// never waits out the interval.
TEST(TickerTest, CancelEndsAWaitInProgress) {
  auto clock = std::make_shared<SleepNotingClock>();
  Ticker ticker(clock, 1h);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&clock, &cancel = cancel] {
    EXPECT_TRUE(testing::Eventually([&] { return clock->sleeping(); })) << "the ticker never slept";
    cancel();
  });
  EXPECT_FALSE(ticker.Wait(ctx));
  canceller.join();
}

// A non-positive interval ticks at every Wait and never sleeps.
TEST(TickerTest, NonPositiveIntervalTicksAtOnce) {
  for (Clock::duration interval : {Clock::duration(0s), Clock::duration(-5s)}) {
    auto clock = std::make_shared<FakeClock>();
    const Clock::time_point start = clock->Now();
    Ticker ticker(clock, interval);
    EXPECT_TRUE(ticker.Wait(Context::Background()));
    EXPECT_TRUE(ticker.Wait(Context::Background()));
    EXPECT_EQ(clock->Now(), start);
    EXPECT_TRUE(clock->sleeps().empty());
  }
}

}  // namespace
}  // namespace platform
