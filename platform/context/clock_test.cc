#include "platform/context/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/context/testing/eventually.h"
#include "platform/context/testing/fake_clock.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// A timer of the fake clock ends exactly when the time moved by Advance and
// Sleep reaches its length, not before, and once.
TEST(ClockTest, FakeTimerEndsWhenItsTimeIsReached) {
  struct Step {
    bool sleep;  // Sleep rather than Advance
    Clock::duration by;
    bool want_done;
  };
  struct Case {
    const char* name;
    Clock::duration length;
    std::vector<Step> steps;
  } cases[] = {
      {"advance to the end", 90s, {{false, 89s, false}, {false, 1s, true}}},
      {"advance past the end", 90s, {{false, 10min, true}}},
      {"sleeps move it too", 5s, {{true, 2s, false}, {true, 3s, true}}},
      {"zero length ends on the next move", 0s, {{false, 0s, true}}},
      {"mixed", 1h, {{true, 30min, false}, {false, 29min, false}, {true, 1min, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto [timer, stop] = clock.Timer(Context::Background(), c.length);
    EXPECT_FALSE(timer.Done());
    EXPECT_EQ(clock.pending_timers(), 1u);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.sleep) {
        EXPECT_FALSE(clock.Sleep(Context::Background(), s.by));
      } else {
        clock.Advance(s.by);
      }
      EXPECT_EQ(timer.Done(), s.want_done) << "step " << i;
    }
    EXPECT_EQ(clock.pending_timers(), 0u);
    stop();  // after the end: nothing left to do
  }
}

// A timer ended early, by its own function or with its parent, is no longer
// pending and never fires later; the other timers are untouched.
TEST(ClockTest, FakeTimerEndsEarlyByCancelOrParent) {
  FakeClock clock;
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [stopped, stop] = clock.Timer(Context::Background(), 10s);
  auto [child, stop_child] = clock.Timer(parent, 10s);
  auto [later, stop_later] = clock.Timer(Context::Background(), 20s);
  EXPECT_EQ(clock.pending_timers(), 3u);

  stop();
  EXPECT_TRUE(stopped.Done());
  EXPECT_EQ(clock.pending_timers(), 2u);
  cancel_parent();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(clock.pending_timers(), 1u);

  clock.Advance(10s);
  EXPECT_FALSE(later.Done());
  clock.Advance(10s);
  EXPECT_TRUE(later.Done());
  EXPECT_EQ(clock.pending_timers(), 0u);
  stop_child();
  stop_later();
}

// The real clock's timer ends by itself, and with its parent or its
// function long before its time.
TEST(ClockTest, RealTimerEnds) {
  auto clock = RealClock();
  auto [soon, stop_soon] = clock->Timer(Context::Background(), 1ms);
  EXPECT_TRUE(soon.WaitFor(10s));
  EXPECT_TRUE(soon.Err().Is(DeadlineExceeded()));
  stop_soon();

  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, stop_child] = clock->Timer(parent, 1h);
  auto [own, stop_own] = clock->Timer(Context::Background(), 1h);
  EXPECT_FALSE(child.Done());
  cancel_parent();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(own.Done());
  stop_own();
  EXPECT_TRUE(own.Done());
  stop_child();
}

// The real clock's AfterFunc calls back once: when its time passes (with
// nothing else holding the wait), at once when the context has ended, and
// never once given up.
TEST(ClockTest, RealAfterFuncCallsBackOnceOrNeverWhenGivenUp) {
  auto clock = RealClock();
  auto flag = [](std::atomic<int>& n) { return [&n] { ++n; }; };
  std::atomic<int> timed{0};
  auto give_up_timed = clock->AfterFunc(Context::Background(), 5ms, flag(timed));
  EXPECT_TRUE(testing::Eventually([&] { return timed.load() == 1; }));

  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  std::atomic<int> at_once{0};
  auto give_up_at_once = clock->AfterFunc(ended, 1h, flag(at_once));
  EXPECT_EQ(at_once.load(), 1);

  std::atomic<int> given_up{0};
  auto give_up = clock->AfterFunc(Context::Background(), 20ms, flag(given_up));
  give_up();
  // The deadlines pass in order: once a later one has, the given-up one
  // would have called back.
  std::atomic<int> later{0};
  auto give_up_later = clock->AfterFunc(Context::Background(), 40ms, flag(later));
  EXPECT_TRUE(testing::Eventually([&] { return later.load() == 1; }));
  EXPECT_EQ(given_up.load(), 0);
  give_up_later();

  give_up_timed();
  give_up_at_once();
  EXPECT_EQ(timed.load(), 1);
  EXPECT_EQ(at_once.load(), 1);
}

}  // namespace
}  // namespace platform
