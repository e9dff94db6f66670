#include "platform/thread/alarm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/context/testing/eventually.h"
#include "platform/thread/testing/threads.h"

namespace platform::thread {
namespace {

using platform::testing::Consistently;
using platform::testing::Eventually;
using std::chrono::milliseconds;

Alarm::TimePoint In(milliseconds d) { return std::chrono::steady_clock::now() + d; }

// The order the alarms of a test called in.
class Calls {
 public:
  void Add(const std::string& name) {
    std::lock_guard l(mu_);
    order_.push_back(name);
  }
  std::vector<std::string> order() {
    std::lock_guard l(mu_);
    return order_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> order_;
};

// Alarms call in the order of their deadlines, whatever the order they
// were set in; a Set replaces the deadline (earlier or later), and a
// cancelled alarm never calls.
TEST(AlarmTest, CallsInTheOrderOfTheDeadlinesSet) {
  Calls calls;
  Alarm late([&] { calls.Add("late"); });
  Alarm early([&] { calls.Add("early"); });
  Alarm moved_on([&] { calls.Add("moved-on"); });
  Alarm moved_up([&] { calls.Add("moved-up"); });
  Alarm cancelled([&] { calls.Add("cancelled"); });
  late.Set(In(milliseconds(180)));
  moved_on.Set(In(milliseconds(10)));
  moved_up.Set(In(milliseconds(600)));
  cancelled.Set(In(milliseconds(20)));
  early.Set(In(milliseconds(60)));
  moved_on.Set(In(milliseconds(240)));
  moved_up.Set(In(milliseconds(120)));
  cancelled.Cancel();
  ASSERT_TRUE(Eventually([&] { return calls.order().size() == 4; }));
  EXPECT_EQ(calls.order(), (std::vector<std::string>{"early", "moved-up", "late", "moved-on"}));
  EXPECT_TRUE(Consistently([&] { return calls.order().size() == 4; }, milliseconds(50)));
}

// A call that blocks holds up only its own alarm: others come on time
// meanwhile, and a deadline of the blocked alarm that passes while its call
// runs calls it again once that call ended, never two at once.
TEST(AlarmTest, ABlockedCallHoldsUpOnlyItsOwnAlarm) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> blocked_calls{0}, in_call{0}, overlaps{0}, other_calls{0};
  Alarm blocked([&] {
    if (++in_call > 1) ++overlaps;
    ++blocked_calls;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
    --in_call;
  });
  Alarm other([&] { ++other_calls; });
  blocked.Set(In(milliseconds(1)));
  ASSERT_TRUE(Eventually([&] { return blocked_calls == 1; }));
  blocked.Set(In(milliseconds(1)));
  other.Set(In(milliseconds(5)));
  EXPECT_TRUE(Eventually([&] { return other_calls == 1; }));
  EXPECT_EQ(blocked_calls, 1);
  {
    std::lock_guard l(mu);
    open = true;
  }
  cv.notify_all();
  EXPECT_TRUE(Eventually([&] { return blocked_calls == 2; }));
  EXPECT_EQ(overlaps, 0);
}

// A call may set its alarm again (a periodic one), and the destructor
// waits for a call in progress, after which no call comes (the sanitizers
// see one into an alarm that went).
TEST(AlarmTest, ACallSetsItsAlarmAgainAndTheDestructorEndsIt) {
  std::atomic<int> ticks{0};
  {
    Alarm* self = nullptr;
    auto alarm = std::make_unique<Alarm>([&] {
      ++ticks;
      self->Set(In(milliseconds(1)));
    });
    self = alarm.get();
    alarm->Set(In(milliseconds(1)));
    ASSERT_TRUE(Eventually([&] { return ticks >= 5; }));
    alarm.reset();
  }
  const int after = ticks;
  EXPECT_TRUE(Consistently([&] { return ticks == after; }, milliseconds(20)));
  // Alarms that go with their deadlines still pending.
  for (int i = 0; i < 100; ++i) {
    Alarm a([&] { ++ticks; });
    a.Set(In(milliseconds(i % 3)));
  }
}

// Many alarms set hold no thread each: the process's one timer thread
// watches them, and no call thread stays once their calls are done.
TEST(AlarmTest, ManyAlarmsShareOneTimerThread) {
  {
    Alarm first([] {});
  }  // the timer thread starts with the first alarm
  const int before = testing::ThreadsOfThisProcess();
  std::atomic<int> calls{0};
  std::vector<std::unique_ptr<Alarm>> alarms;
  for (int i = 0; i < 200; ++i) {
    alarms.push_back(std::make_unique<Alarm>([&] { ++calls; }));
    alarms.back()->Set(In(milliseconds(i < 100 ? 1 : 60000)));
  }
  EXPECT_TRUE(Eventually([&] { return calls == 100; }));
  EXPECT_TRUE(Eventually([&] { return testing::ThreadsOfThisProcess() <= before; }));
}

}  // namespace
}  // namespace platform::thread
