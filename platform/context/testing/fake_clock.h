#ifndef PLATFORM_CONTEXT_TESTING_FAKE_CLOCK_H_
#define PLATFORM_CONTEXT_TESTING_FAKE_CLOCK_H_

// A clock for tests that moves only when told (Advance) or slept on (Sleep
// and AfterFunc advance it at once and record the duration; Sleep reports
// whether the context had ended). Its timers end when the time they wait for is reached.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/context/clock.h"
#include "platform/context/context.h"

namespace platform::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}

  time_point Now() const override {
    std::lock_guard<std::mutex> l(mu_);
    return now_;
  }
  // Waits poll briefly in real time, so waiters see Advance without being
  // notified.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point deadline) const override {
    if (Now() >= deadline) return;
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  bool Sleep(const Context& ctx, duration d) const override {
    {
      std::lock_guard<std::mutex> l(mu_);
      sleeps_.push_back(d);
      now_ += d;
    }
    FireDue();
    return ctx.Done();
  }
  // As Sleep: records `d`, moves the time on by it and calls `f` at once.
  std::function<void()> AfterFunc(const Context& ctx, duration d,
                                  std::function<void()> f) const override {
    Sleep(ctx, d);
    f();
    return [] {};
  }
  // Ends with `parent`, by its cancel function, or once Advance or Sleep
  // has moved the time to `d` from now.
  std::pair<Context, CancelFunc> Timer(const Context& parent, duration d) const override {
    auto [ctx, cancel] = WithCancel(parent);
    std::lock_guard<std::mutex> l(mu_);
    timers_.push_back({now_ + d, ctx, cancel});
    return {ctx, cancel};
  }

  // Moves the time on by `d`, ending every timer that is then due.
  void Advance(duration d) {
    {
      std::lock_guard<std::mutex> l(mu_);
      now_ += d;
    }
    FireDue();
  }
  // Every Sleep so far, in order.
  std::vector<duration> sleeps() const {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }
  // Timers started and not yet ended.
  size_t pending_timers() const {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& t : timers_) n += t.ctx.Done() ? 0 : 1;
    return n;
  }

 private:
  struct PendingTimer {
    time_point deadline;
    Context ctx;
    CancelFunc cancel;
  };
  // Ends the due timers and forgets the ended ones; the cancel functions run
  // without mu_ held, as they run the timers' callbacks.
  void FireDue() const {
    std::vector<CancelFunc> due;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->deadline <= now_ || it->ctx.Done()) {
          if (it->deadline <= now_) due.push_back(it->cancel);
          it = timers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& cancel : due) cancel();
  }

  mutable std::mutex mu_;
  mutable time_point now_;
  mutable std::vector<duration> sleeps_;
  mutable std::vector<PendingTimer> timers_;
};

}  // namespace platform::testing

#endif  // PLATFORM_CONTEXT_TESTING_FAKE_CLOCK_H_
