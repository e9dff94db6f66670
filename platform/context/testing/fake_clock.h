#ifndef PLATFORM_CONTEXT_TESTING_FAKE_CLOCK_H_
#define PLATFORM_CONTEXT_TESTING_FAKE_CLOCK_H_

// A clock for tests that moves only when told (Advance) or slept on (Sleep
// advances it at once, records the duration and reports whether the context
// had ended).

#include <chrono>
#include <condition_variable>
#include <mutex>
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
    std::lock_guard<std::mutex> l(mu_);
    sleeps_.push_back(d);
    now_ += d;
    return ctx.Done();
  }

  void Advance(duration d) {
    std::lock_guard<std::mutex> l(mu_);
    now_ += d;
  }
  // Every Sleep so far, in order.
  std::vector<duration> sleeps() const {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  mutable time_point now_;
  mutable std::vector<duration> sleeps_;
};

}  // namespace platform::testing

#endif  // PLATFORM_CONTEXT_TESTING_FAKE_CLOCK_H_
