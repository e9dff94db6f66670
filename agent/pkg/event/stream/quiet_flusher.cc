#include "agent/pkg/event/stream/quiet_flusher.h"

#include <algorithm>
#include <utility>

namespace agent::pkg::event::stream {

QuietFlusher::QuietFlusher(Duration quiet, Duration max_pause, std::function<Outcome()> flush)
    : quiet_(quiet), max_pause_(max_pause), flush_(std::move(flush)), pause_(quiet), alarm_([this] {
        Due();
      }) {}

void QuietFlusher::Written() {
  std::lock_guard<std::mutex> l(mu_);
  due_ = std::chrono::steady_clock::now() + quiet_;
  pause_ = quiet_;
  carrying_ = true;
  // Later than the time set before: no wake-up of the timer thread, which
  // finds this one when that one comes.
  alarm_.Set(due_);
}

void QuietFlusher::Unsent() {
  std::lock_guard<std::mutex> l(mu_);
  due_ = std::chrono::steady_clock::now() + pause_;
  carrying_ = true;
  alarm_.Set(due_);
}

void QuietFlusher::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  carrying_ = false;
  alarm_.Cancel();
}

void QuietFlusher::Due() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!carrying_) return;
    // A write since the alarm came due moved the time on.
    if (std::chrono::steady_clock::now() < due_) {
      alarm_.Set(due_);
      return;
    }
  }
  const Outcome outcome = flush_();
  std::lock_guard<std::mutex> l(mu_);
  if (outcome == Outcome::kUnsettled) {
    carrying_ = true;
    pause_ = std::min<Duration>(2 * pause_, max_pause_);
  }
  due_ = std::chrono::steady_clock::now() + pause_;
  // Still carrying (busy, unsettled, or written to meanwhile): looked at
  // again after the pause.
  if (carrying_) alarm_.Set(due_);
}

}  // namespace agent::pkg::event::stream
