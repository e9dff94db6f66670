#include "agent/pkg/event/stream/write_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/context/clock.h"
#include "platform/context/testing/eventually.h"

namespace agent::pkg::event::stream {
namespace {

using platform::testing::Consistently;
using platform::testing::Eventually;
using std::chrono::milliseconds;

TEST(WriteWatchdogTest, WritesThatEndInTimeAreNeverCut) {
  std::atomic<int> cuts{0};
  WriteWatchdog dog(milliseconds(50), [&] { ++cuts; });
  // Quick writes back to back for three time-outs, and then none: the
  // watchdog waits on a deadline that keeps moving, then on nothing.
  const auto end = std::chrono::steady_clock::now() + milliseconds(150);
  int writes = 0;
  while (std::chrono::steady_clock::now() < end) {
    const uint64_t n = dog.Begin();
    ASSERT_FALSE(dog.End(n)) << "write " << writes;
    ++writes;
  }
  EXPECT_TRUE(Consistently([&] { return cuts.load() == 0; }, milliseconds(150)));
}

TEST(WriteWatchdogTest, AWriteThatOutlivesTheTimeOutIsCutOnce) {
  std::atomic<int> cuts{0};
  WriteWatchdog dog(milliseconds(20), [&] { ++cuts; });
  // A quick write first: its deadline must not be the one that counts.
  EXPECT_FALSE(dog.End(dog.Begin()));
  const uint64_t stalled = dog.Begin();
  ASSERT_TRUE(Eventually([&] { return cuts.load() == 1; }));
  // Once cut, the same write is not cut again while it unwinds.
  EXPECT_TRUE(Consistently([&] { return cuts.load() == 1; }, milliseconds(100)));
  EXPECT_TRUE(dog.End(stalled));
  // The next write starts clean.
  EXPECT_FALSE(dog.End(dog.Begin()));
  EXPECT_EQ(cuts.load(), 1);
}

TEST(WriteWatchdogTest, AWriteAfterAQuietSpellIsWatchedAgain) {
  std::atomic<int> cuts{0};
  WriteWatchdog dog(milliseconds(20), [&] { ++cuts; });
  // The alarm of a quick write comes after it ended, finds no write and is
  // not set again: the next write must set it.
  EXPECT_FALSE(dog.End(dog.Begin()));
  EXPECT_TRUE(Consistently([&] { return cuts.load() == 0; }, milliseconds(100)));
  const uint64_t stalled = dog.Begin();
  ASSERT_TRUE(Eventually([&] { return cuts.load() == 1; }));
  EXPECT_TRUE(dog.End(stalled));
}

// The steady clock, whose next reading first runs a step of the test: what
// another thread does just as the watchdog reads the time.
class SteppedClock : public platform::Clock {
 public:
  // `step` runs once, at the next Now.
  void AtNextNow(std::function<void()> step) {
    std::lock_guard<std::mutex> l(mu_);
    step_ = std::move(step);
  }
  bool Stepped() const {
    std::lock_guard<std::mutex> l(mu_);
    return stepped_;
  }

  time_point Now() const override {
    std::function<void()> step;
    {
      std::lock_guard<std::mutex> l(mu_);
      step = std::exchange(step_, nullptr);
    }
    if (step) {
      step();
      std::lock_guard<std::mutex> l(mu_);
      stepped_ = true;
    }
    return real_->Now();
  }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point deadline) const override {
    real_->WaitUntil(cv, lock, deadline);
  }
  bool Sleep(const platform::Context& ctx, duration d) const override {
    return real_->Sleep(ctx, d);
  }
  std::pair<platform::Context, std::function<void()>> Timer(const platform::Context& parent,
                                                            duration d) const override {
    return real_->Timer(parent, d);
  }

 private:
  const std::shared_ptr<platform::Clock> real_ = platform::RealClock();
  mutable std::mutex mu_;
  mutable std::function<void()> step_;
  mutable bool stepped_ = false;
};

// A write that ends just as the alarm looks at it, past its time-out, is
// either cut and told so by its End, or not cut at all: a cut that its
// write does not report would fall on the call of the next write.
TEST(WriteWatchdogTest, AWriteEndingAsItsTimeOutComesIsCutOnlyIfItsEndSaysSo) {
  auto clock = std::make_shared<SteppedClock>();
  std::atomic<int> cuts{0};
  std::atomic<int> reported{0};
  auto dog = std::make_unique<WriteWatchdog>(
      milliseconds(10), [&] { ++cuts; }, clock);
  const uint64_t n = dog->Begin();
  // The alarm's reading of the time, past the time-out, is when the write
  // ends.
  clock->AtNextNow([&] { reported += dog->End(n) ? 1 : 0; });
  ASSERT_TRUE(Eventually([&] { return clock->Stepped(); }));
  // Waits for the alarm's call in progress.
  dog.reset();
  EXPECT_EQ(cuts.load(), reported.load());
}

TEST(WriteWatchdogTest, StopsWithAWriteInProgress) {
  std::atomic<int> cuts{0};
  {
    WriteWatchdog dog(std::chrono::minutes(10), [&] { ++cuts; });
    (void)dog.Begin();
  }
  EXPECT_EQ(cuts.load(), 0);
}

}  // namespace
}  // namespace agent::pkg::event::stream
