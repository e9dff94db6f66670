/*
 * Supplies the runnables with time, sleeps, timers and random draws, either from the real steady
 * clock or from a clock moved by hand. In the fake, Sleep and Advance both move now_ under mu_ and
 * then call FireDue, which cancels the timers whose deadline has come. A fake timer therefore
 * never ends because real time passes.
 */
#include "agent/pkg/updater-agent/runnable/clock.h"

#include <random>

namespace agent::pkg::updater_agent::runnable {
namespace {

class SteadyClock : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 time_point deadline) const override {
    cv.wait_until(lock, deadline);
  }
  bool Sleep(const platform::Context& ctx, duration d) const override { return ctx.WaitFor(d); }
  std::pair<platform::Context, platform::CancelFunc> Timer(const platform::Context& parent,
                                                           Duration d) override {
    return platform::WithTimeout(parent, d);
  }
  double Random() override {
    // One generator per thread, seeded on the thread's first draw, so that concurrent callers need
    // no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(0, 1)(rng);
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

platform::Clock::time_point FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          time_point deadline) const {
  if (Now() >= deadline) return;
  // Advance does not know cv and cannot notify it; this short wait is what lets a waiter notice
  // that the fake time has moved.
  cv.wait_for(lock, std::chrono::milliseconds(1));
}

bool FakeClock::Sleep(const platform::Context& ctx, duration d) const {
  if (ctx.Done()) return true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sleeps_.push_back(std::chrono::duration_cast<Duration>(d));
    now_ += d;
  }
  FireDue();
  // Asked again because FireDue may just have ended ctx: a 5 s sleep under a 5 s timer returns
  // true.
  return ctx.Done();
}

std::pair<platform::Context, platform::CancelFunc> FakeClock::Timer(const platform::Context& parent,
                                                                    Duration d) {
  auto [ctx, cancel] = platform::WithCancel(parent);
  std::lock_guard<std::mutex> lock(mu_);
  timers_.push_back({now_ + d, ctx, cancel});
  return {ctx, cancel};
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }
  FireDue();
}

void FakeClock::FireDue() const {
  // Cancels are gathered under mu_ and run after it is released, so whatever a cancel sets off may
  // use this clock without deadlock.
  std::vector<platform::CancelFunc> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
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

std::vector<Duration> FakeClock::Sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  // Timers ended by their parent or their own cancel stay in the list until the next FireDue, so
  // they are left out here.
  for (const auto& t : timers_) n += t.ctx.Done() ? 0 : 1;
  return n;
}

}  // namespace agent::pkg::updater_agent::runnable
