#include "platform/manager/workqueue.h"

#include <algorithm>

namespace platform::manager {
namespace {

// Twelve decades from 10 ns to 1000 s: a queue's waits and items range from
// a map look-up to back-offs and reconciles of half a minute and more.
prometheus::Histogram::BucketBoundaries DurationBuckets() {
  return {1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1, 10, 100, 1000};
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

WorkQueueMetrics WorkQueueMetrics::For(prometheus::Registry& registry, const std::string& name) {
  // A controller's queue is named after it; both labels name it.
  const prometheus::Labels labels{{"name", name}, {"controller", name}};
  auto counter = [&](const char* family, const char* help) {
    return &prometheus::BuildCounter().Name(family).Help(help).Register(registry).Add(labels);
  };
  auto gauge = [&](const char* family, const char* help) {
    return &prometheus::BuildGauge().Name(family).Help(help).Register(registry).Add(labels);
  };
  auto histogram = [&](const char* family, const char* help) {
    return &prometheus::BuildHistogram().Name(family).Help(help).Register(registry).Add(
        labels, DurationBuckets());
  };
  WorkQueueMetrics m;
  m.depth = gauge("workqueue_depth", "Current depth of workqueue");
  m.adds = counter("workqueue_adds_total", "Total number of adds handled by workqueue");
  m.retries = counter("workqueue_retries_total", "Total number of retries handled by workqueue");
  m.queue_duration = histogram("workqueue_queue_duration_seconds",
                               "How long in seconds an item stays in workqueue before being "
                               "requested");
  m.work_duration = histogram("workqueue_work_duration_seconds",
                              "How long in seconds processing an item from workqueue takes");
  m.unfinished_work = gauge("workqueue_unfinished_work_seconds",
                            "How many seconds of work has been done that is in progress and "
                            "hasn't been observed by work_duration. Large values indicate stuck "
                            "threads. One can deduce the number of stuck threads by observing "
                            "the rate at which this increases.");
  m.longest_running = gauge("workqueue_longest_running_processor_seconds",
                            "How many seconds has the longest running processor for workqueue "
                            "been running.");
  return m;
}

RateLimitingQueue::RateLimitingQueue(std::unique_ptr<RateLimiter> limiter,
                                     std::shared_ptr<Clock> clock,
                                     std::optional<WorkQueueMetrics> metrics)
    : limiter_(std::move(limiter)), clock_(std::move(clock)), metrics_(metrics) {}

RateLimitingQueue::~RateLimitingQueue() { ShutDown(); }

void RateLimitingQueue::AddLocked(const std::string& item) {
  if (shutting_down_ || dirty_.count(item)) return;
  dirty_.insert(item);
  if (metrics_) {
    metrics_->adds->Increment();
    added_at_.emplace(item, clock_->Now());
  }
  // A key being reconciled is queued again when its worker is done.
  if (processing_.count(item)) return;
  PushLocked(item);
}

void RateLimitingQueue::PushLocked(const std::string& item) {
  queue_.push_back(item);
  if (metrics_) metrics_->depth->Set(static_cast<double>(queue_.size()));
  cv_.notify_one();
}

void RateLimitingQueue::Add(const std::string& item) {
  std::lock_guard<std::mutex> l(mu_);
  AddLocked(item);
}

void RateLimitingQueue::AddAfter(const std::string& item, Clock::duration delay) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (shutting_down_) return;
    if (delay <= Clock::duration::zero()) {
      AddLocked(item);
      return;
    }
    id = seq_++;
  }
  // Armed under no lock: a timer already due calls Fire at once, on this
  // thread, and a timer's call waits for mu_.
  auto [timer, release] = clock_->Timer(Context::Background(), delay);
  {
    std::unique_lock<std::mutex> l(mu_);
    if (shutting_down_) {
      l.unlock();
      release();
      return;
    }
    delayed_.emplace(id, Delayed{timer, release, {}});
  }
  DoneRegistration queue = timer.OnDone([this, id, item] { Fire(id, item); });
  std::lock_guard<std::mutex> l(mu_);
  // Kept unless the timer has already fired or the queue shut down, in
  // which case it goes when this returns (it has run or never will).
  if (auto it = delayed_.find(id); it != delayed_.end()) it->second.queue = std::move(queue);
}

void RateLimitingQueue::Fire(uint64_t id, const std::string& item) {
  decltype(delayed_)::node_type done;
  {
    std::lock_guard<std::mutex> l(mu_);
    done = delayed_.extract(id);
    // Gone: the queue shut down, and no longer queues anything.
    if (done.empty()) return;
    AddLocked(item);
  }
  // Dropped here, under no lock; dropping the registration of the call
  // that is running is allowed.
  done.mapped().release();
}

void RateLimitingQueue::DropDelayed() {
  std::map<uint64_t, Delayed> delayed;
  {
    std::lock_guard<std::mutex> l(mu_);
    delayed.swap(delayed_);
  }
  // Each registration's end waits for its call if that is running (which
  // then finds its entry gone).
  for (auto& [id, d] : delayed) {
    d.queue = DoneRegistration();
    d.release();
  }
}

void RateLimitingQueue::AddRateLimited(const std::string& item) {
  if (metrics_ && !ShuttingDown()) metrics_->retries->Increment();
  AddAfter(item, limiter_->When(item));
}

void RateLimitingQueue::Forget(const std::string& item) { limiter_->Forget(item); }

int RateLimitingQueue::NumRequeues(const std::string& item) { return limiter_->NumRequeues(item); }

std::optional<std::string> RateLimitingQueue::Get() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return shutting_down_ || !queue_.empty(); });
  if (shutting_down_) return std::nullopt;
  std::string item = std::move(queue_.front());
  queue_.pop_front();
  processing_.insert(item);
  dirty_.erase(item);
  if (metrics_) {
    const auto now = clock_->Now();
    metrics_->depth->Set(static_cast<double>(queue_.size()));
    if (auto it = added_at_.find(item); it != added_at_.end()) {
      metrics_->queue_duration->Observe(Seconds(now - it->second));
      added_at_.erase(it);
    }
    started_at_[item] = now;
  }
  return item;
}

void RateLimitingQueue::Done(const std::string& item) {
  std::lock_guard<std::mutex> l(mu_);
  processing_.erase(item);
  if (metrics_) {
    if (auto it = started_at_.find(item); it != started_at_.end()) {
      metrics_->work_duration->Observe(Seconds(clock_->Now() - it->second));
      started_at_.erase(it);
    }
  }
  if (dirty_.count(item) && !shutting_down_) PushLocked(item);
}

void RateLimitingQueue::ShutDown() {
  {
    std::lock_guard<std::mutex> l(mu_);
    shutting_down_ = true;
    cv_.notify_all();
  }
  DropDelayed();
}

bool RateLimitingQueue::ShuttingDown() const {
  std::lock_guard<std::mutex> l(mu_);
  return shutting_down_;
}

size_t RateLimitingQueue::Len() const {
  std::lock_guard<std::mutex> l(mu_);
  return queue_.size();
}

void RateLimitingQueue::UpdateUnfinishedWork() {
  std::lock_guard<std::mutex> l(mu_);
  if (!metrics_) return;
  const auto now = clock_->Now();
  double total = 0;
  double longest = 0;
  for (const auto& [item, at] : started_at_) {
    const double s = Seconds(now - at);
    total += s;
    longest = std::max(longest, s);
  }
  metrics_->unfinished_work->Set(total);
  metrics_->longest_running->Set(longest);
}

}  // namespace platform::manager
