#ifndef PLATFORM_CONTEXT_CLOCK_H_
#define PLATFORM_CONTEXT_CLOCK_H_

// The time source of the agent: the process's steady clock, behind an
// interface so that code with a timing policy (work queues, rate limiters,
// retries, back-off, periodic timers) can be given a fake one in tests
// (platform/context/testing).
// Its time points are the steady clock's: contexts' deadlines and a Clock's
// times compare directly. The time now is a clock's `Now()`; code that takes
// no clock reads `std::chrono::steady_clock::now()`, by that name, so that it
// is seen to bypass the injectable one.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

class Context;

class Clock {
 public:
  // The standard clocks' member types.
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // This clock's time now.
  virtual time_point Now() const = 0;
  // Waits on `cv` (`lock` held) until notified or `deadline` of this clock
  // has passed; may return early, callers check their condition again.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         time_point deadline) const = 0;
  // Sleeps `d` of this clock or until `ctx` ends; true when `ctx` ended
  // first.
  virtual bool Sleep(const Context& ctx, duration d) const = 0;
  // A child of `parent` that also ends once `d` of this clock has passed,
  // with the function that ends it early (call it when done, to release
  // the timer).
  virtual std::pair<Context, std::function<void()>> Timer(const Context& parent,
                                                          duration d) const = 0;
  // Calls `f` once, on any thread (at once on this one when `ctx` has
  // ended), when `d` of this clock has passed or `ctx` ended, whichever
  // is first; `f` must not block. A wait that holds no thread, for code
  // that goes on from a callback. The returned function gives the wait
  // up: once it returns, `f` has run or never will.
  virtual std::function<void()> AfterFunc(const Context& ctx, duration d,
                                          std::function<void()> f) const;
};

// The steady clock of the process.
std::shared_ptr<Clock> RealClock();

}  // namespace platform

#endif  // PLATFORM_CONTEXT_CLOCK_H_
