#include "agent/pkg/event/stream/quiet_flusher.h"

#include <algorithm>
#include <utility>

namespace agent::pkg::event::stream {

QuietFlusher::QuietFlusher(Duration quiet, Duration max_pause, std::function<Outcome()> flush)
    : quiet_(quiet), max_pause_(max_pause), flush_(std::move(flush)), pause_(quiet), alarm_([this] {
        Due();
      }) {}

void QuietFlusher::Written() {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> l(mu_);
  last_written_ = now;
  if (watching_) return;
  due_ = now + quiet_;
  pause_ = quiet_;
  carrying_ = true;
  watching_ = true;
  alarm_.Set(due_);
}

void QuietFlusher::Unsent() {
  std::lock_guard<std::mutex> l(mu_);
  due_ = Clock::now() + pause_;
  carrying_ = true;
  alarm_.Set(due_);
}

void QuietFlusher::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  carrying_ = false;
  watching_ = false;
  alarm_.Cancel();
}

void QuietFlusher::Due() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!carrying_) return;
    // A write since the alarm was set moved the time on.
    if (watching_) due_ = std::max(due_, last_written_ + quiet_);
    if (Clock::now() < due_) {
      alarm_.Set(due_);
      return;
    }
    // From here a write sets the alarm again itself.
    watching_ = false;
  }
  const Outcome outcome = flush_();
  std::lock_guard<std::mutex> l(mu_);
  if (outcome == Outcome::kUnsettled) {
    carrying_ = true;
    pause_ = std::min<Duration>(2 * pause_, max_pause_);
  }
  due_ = Clock::now() + pause_;
  // Still carrying (busy, unsettled, or written to meanwhile): looked at
  // again after the pause.
  if (carrying_) alarm_.Set(due_);
}

}  // namespace agent::pkg::event::stream
