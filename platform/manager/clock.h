#ifndef PLATFORM_MANAGER_CLOCK_H_
#define PLATFORM_MANAGER_CLOCK_H_

// Time source of the work queue and its rate limiters, replaceable in tests.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform::manager {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Waits on `cv` until notified or `deadline` (of this clock) has passed.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         time_point deadline) const = 0;
};

// The steady clock of the process.
std::shared_ptr<Clock> RealClock();

// A clock that moves only when told; waits poll briefly in real time so that
// waiters see Advance without being notified.
class FakeClock : public Clock {
 public:
  explicit FakeClock(time_point start = time_point{} + std::chrono::hours(1)) : now_(start) {}
  time_point Now() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point deadline) const override;
  void Advance(duration d);

 private:
  mutable std::mutex mu_;
  time_point now_;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_CLOCK_H_
