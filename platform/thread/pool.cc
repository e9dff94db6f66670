#include "platform/thread/pool.h"

#include <algorithm>

#include "platform/thread/name.h"

namespace platform::thread {

Pool::Pool(PoolOptions options)
    : options_([&] {
        options.min_threads = std::max(options.min_threads, 0);
        options.max_threads = std::max({options.max_threads, options.min_threads, 1});
        return options;
      }()) {
  std::lock_guard l(mu_);
  for (int i = 0; i < options_.min_threads; ++i) StartLocked();
}

Pool::~Pool() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // No thread starts once stopping: the list no longer changes but for
  // the `ended` marks.
  for (auto& w : workers_) w.thread.join();
}

void Pool::StartLocked() {
  workers_.emplace_back();
  Worker* w = &workers_.back();
  ++running_;
  w->thread = std::thread([this, w] { Loop(w); });
}

void Pool::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->ended) {
      ++it;
      continue;
    }
    // Marked just before its thread returns, holding nothing.
    it->thread.join();
    it = workers_.erase(it);
  }
}

void Pool::Post(std::function<void()> f) {
  std::lock_guard l(mu_);
  queue_.push_back(std::move(f));
  // An idle thread already woken for a job posted before still counts as
  // idle until it runs: each queued job needs an idle thread of its own, or
  // one that blocks could leave the next with none.
  if (static_cast<int>(queue_.size()) > idle_ && running_ < options_.max_threads && !stopping_) {
    ReapLocked();
    StartLocked();
  }
  cv_.notify_one();
}

int Pool::threads() const {
  std::lock_guard l(mu_);
  return running_;
}

void Pool::Loop(Worker* self) {
  SetThreadName(options_.name);
  std::unique_lock l(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool extra = running_ > options_.min_threads;
      const bool woken =
          extra ? cv_.wait_for(l, options_.idle_exit, [&] { return stopping_ || !queue_.empty(); })
                : (cv_.wait(l, [&] { return stopping_ || !queue_.empty(); }), true);
      --idle_;
      // An extra thread that found nothing for its idle time ends.
      if (!woken && running_ > options_.min_threads) break;
      continue;
    }
    // What is queued still runs when stopping: a posted step may be the
    // one that lets its task end.
    std::function<void()> f = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    f();
    f = nullptr;
    l.lock();
  }
  --running_;
  self->ended = true;
}

}  // namespace platform::thread
