#include "agent/pkg/event/stream/write_watchdog.h"

#include <utility>

namespace agent::pkg::event::stream {

WriteWatchdog::WriteWatchdog(platform::backoff::Duration timeout, std::function<void()> cut,
                             std::shared_ptr<platform::Clock> clock)
    : timeout_(timeout),
      cut_(std::move(cut)),
      clock_(std::move(clock)),
      alarm_([this] { Due(); }) {}

uint64_t WriteWatchdog::Begin() {
  const platform::Clock::time_point now = clock_->Now();
  std::lock_guard<std::mutex> l(mu_);
  writing_ = true;
  started_ = now;
  if (!armed_) {
    armed_ = true;
    alarm_.Set(now + timeout_);
  }
  return ++seq_;
}

bool WriteWatchdog::End(uint64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  writing_ = false;
  return cut_seq_ == n;
}

void WriteWatchdog::Due() {
  // Read before the lock: a time read early cuts later, never too soon.
  const platform::Clock::time_point now = clock_->Now();
  std::lock_guard<std::mutex> l(mu_);
  armed_ = false;
  // No write in progress: the next one sets the alarm.
  if (!writing_) return;
  const platform::Clock::time_point deadline = started_ + timeout_;
  if (now < deadline) {
    // Begun since the alarm was set: looked at again at its own time-out.
    armed_ = true;
    alarm_.Set(deadline);
    return;
  }
  // Cut once; the alarm stays off until the next write begins. Under the
  // lock, so that End sees the cut and no later write is cut instead.
  cut_seq_ = seq_;
  writing_ = false;
  cut_();
}

}  // namespace agent::pkg::event::stream
