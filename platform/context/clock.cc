#include "platform/context/clock.h"

#include "platform/context/context.h"

namespace platform {
namespace {

class SteadyClock : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point deadline) const override {
    cv.wait_until(lock, deadline);
  }
  bool Sleep(const Context& ctx, duration d) const override { return ctx.WaitFor(d); }
  std::pair<Context, CancelFunc> Timer(const Context& parent, duration d) const override {
    return WithTimeout(parent, d);
  }
};

}  // namespace

std::function<void()> Clock::AfterFunc(const Context& ctx, duration d,
                                       std::function<void()> f) const {
  auto [timer, stop] = Timer(ctx, d);
  auto reg = std::make_shared<DoneRegistration>(timer.OnDone(std::move(f)));
  // The timer's context is held until the wait is given up: its deadline
  // and its parent do not keep it alive.
  return [reg, timer = std::move(timer), stop = std::move(stop)] {
    // Unregistered first, so that releasing the timer does not call `f`.
    *reg = DoneRegistration();
    stop();
  };
}

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> kClock = std::make_shared<SteadyClock>();
  return kClock;
}

}  // namespace platform
