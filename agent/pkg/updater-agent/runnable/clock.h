#ifndef AGENT_PKG_UPDATER_AGENT_RUNNABLE_CLOCK_H_
#define AGENT_PKG_UPDATER_AGENT_RUNNABLE_CLOCK_H_

// The time and randomness of the updater runnables: their timers, back-off
// sleeps and jitters. Tests replace it with FakeClock to count tries and
// delays without waiting.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/backoff/backoff.h"
#include "platform/context/clock.h"
#include "platform/context/context.h"

namespace agent::pkg::updater_agent::runnable {

using Duration = std::chrono::nanoseconds;

class Clock : public platform::Clock {
 public:
  // A child of `parent` that also ends once `d` has passed on this clock.
  virtual std::pair<platform::Context, platform::CancelFunc> Timer(const platform::Context& parent,
                                                                   Duration d) = 0;
  // A uniform draw from [0, 1).
  virtual double Random() = 0;
};

// The process's steady clock and a per-thread random generator.
std::shared_ptr<Clock> RealClock();

// A clock that moves only by Advance and by sleeps: a sleep returns at once,
// moving the time on by its length, and is recorded. Random returns a fixed
// value.
class FakeClock : public Clock {
 public:
  explicit FakeClock(double random = 0) : random_(random) {}
  time_point Now() const override;
  // Returns at once when `deadline` has passed, else after a short real wait
  // so the caller checks its condition again.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point deadline) const override;
  // True at once when `ctx` has ended; otherwise records `d` and advances.
  bool Sleep(const platform::Context& ctx, duration d) const override;
  std::pair<platform::Context, platform::CancelFunc> Timer(const platform::Context& parent,
                                                           Duration d) override;
  double Random() override { return random_; }

  // Moves the time on, ending every timer that is due.
  void Advance(Duration d);
  // The sleeps taken so far, in order.
  std::vector<Duration> Sleeps() const;
  // Timers started and not yet ended.
  size_t PendingTimers() const;

 private:
  struct PendingTimer {
    platform::backoff::TimePoint deadline;
    platform::Context ctx;
    platform::CancelFunc cancel;
  };
  // Ends the due timers; called without mu_ held.
  void FireDue() const;

  const double random_;
  mutable std::mutex mu_;
  mutable time_point now_{std::chrono::hours(1)};
  mutable std::vector<Duration> sleeps_;
  mutable std::vector<PendingTimer> timers_;
};

}  // namespace agent::pkg::updater_agent::runnable

#endif  // AGENT_PKG_UPDATER_AGENT_RUNNABLE_CLOCK_H_
