#include "agent/pkg/event/stream/write_watchdog.h"

#include <utility>

namespace agent::pkg::event::stream {

WriteWatchdog::WriteWatchdog(platform::backoff::Duration timeout, std::function<void()> cut)
    : timeout_(timeout), cut_(std::move(cut)), alarm_([this] { Due(); }) {}

uint64_t WriteWatchdog::Begin() {
  std::lock_guard<std::mutex> l(mu_);
  deadline_ = std::chrono::steady_clock::now() + timeout_;
  cut_write_ = false;
  // Later than the deadline of the write before: no wake-up of the timer
  // thread, which finds this one when that one comes.
  alarm_.Set(*deadline_);
  return ++seq_;
}

bool WriteWatchdog::End(uint64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  deadline_.reset();
  alarm_.Cancel();
  return cut_write_ && seq_ == n;
}

void WriteWatchdog::Due() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // The write ended, or another began, since the alarm came due.
    if (!deadline_ || std::chrono::steady_clock::now() < *deadline_) return;
    cut_write_ = true;
    deadline_.reset();
  }
  cut_();
}

}  // namespace agent::pkg::event::stream
