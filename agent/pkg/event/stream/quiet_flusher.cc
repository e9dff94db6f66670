#include "agent/pkg/event/stream/quiet_flusher.h"

#include <algorithm>
#include <utility>

namespace agent::pkg::event::stream {

QuietFlusher::QuietFlusher(Duration quiet, Duration max_pause, std::function<Outcome()> flush)
    : quiet_(quiet),
      max_pause_(max_pause),
      flush_(std::move(flush)),
      pause_(quiet),
      thread_([this] { Run(); }) {}

QuietFlusher::~QuietFlusher() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void QuietFlusher::Written() {
  std::lock_guard<std::mutex> l(mu_);
  due_ = std::chrono::steady_clock::now() + quiet_;
  pause_ = quiet_;
  if (!carrying_) {
    carrying_ = true;
    wake_.notify_all();
  }
}

void QuietFlusher::Unsent() {
  std::lock_guard<std::mutex> l(mu_);
  due_ = std::chrono::steady_clock::now() + pause_;
  if (!carrying_) {
    carrying_ = true;
    wake_.notify_all();
  }
}

void QuietFlusher::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  carrying_ = false;
}

void QuietFlusher::Run() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    if (!carrying_) {
      wake_.wait(l);
      continue;
    }
    if (std::chrono::steady_clock::now() < due_) {
      wake_.wait_until(l, due_);
      continue;
    }
    l.unlock();
    const Outcome outcome = flush_();
    l.lock();
    if (outcome == Outcome::kUnsettled) {
      carrying_ = true;
      pause_ = std::min<Duration>(2 * pause_, max_pause_);
    }
    due_ = std::chrono::steady_clock::now() + pause_;
  }
}

}  // namespace agent::pkg::event::stream
