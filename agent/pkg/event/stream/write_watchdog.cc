#include "agent/pkg/event/stream/write_watchdog.h"

#include <algorithm>
#include <utility>

namespace agent::pkg::event::stream {

WriteWatchdog::WriteWatchdog(platform::backoff::Duration timeout, std::function<void()> cut)
    : timeout_(timeout), cut_(std::move(cut)), alarm_([this] { Due(); }) {}

uint64_t WriteWatchdog::Begin() {
  // One writer at a time: the number needs no read-modify-write.
  const uint64_t n = seq_.load(std::memory_order_relaxed) + 1;
  seq_.store(n, std::memory_order_release);
  // A tick count is never 0 this long after boot; the write is in progress.
  // Ordered before the read of armed_ below (sequentially consistent).
  started_.store(std::max<Clock::rep>(1, Clock::now().time_since_epoch().count()));
  if (!armed_.load()) {
    std::lock_guard<std::mutex> l(mu_);
    if (!armed_.load()) {
      armed_.store(true);
      alarm_.Set(Clock::now() + timeout_);
    }
  }
  return n;
}

bool WriteWatchdog::End(uint64_t n) {
  started_.store(0, std::memory_order_release);
  return cut_seq_.load() == n;
}

void WriteWatchdog::Due() {
  {
    std::lock_guard<std::mutex> l(mu_);
    armed_.store(false);
    while (true) {
      const uint64_t n = seq_.load();
      const Clock::rep started = started_.load();
      // Begun and ended, or begun anew, while read: read again.
      if (seq_.load() != n) continue;
      // No write in progress: the next one sets the alarm.
      if (started == 0) return;
      const Clock::time_point deadline = Clock::time_point(Clock::duration(started)) + timeout_;
      if (Clock::now() < deadline) {
        // Begun since the alarm was set: looked at again at its own time-out.
        armed_.store(true);
        alarm_.Set(deadline);
        return;
      }
      // Cut once; the alarm stays off until the next write begins.
      cut_seq_.store(n);
      break;
    }
  }
  cut_();
}

}  // namespace agent::pkg::event::stream
