#include "platform/manager/workqueue.h"

namespace platform::manager {

RateLimitingQueue::RateLimitingQueue(std::unique_ptr<RateLimiter> limiter,
                                     std::shared_ptr<Clock> clock)
    : limiter_(std::move(limiter)), clock_(std::move(clock)) {
  delay_thread_ = std::thread([this] { DelayLoop(); });
}

RateLimitingQueue::~RateLimitingQueue() {
  ShutDown();
  if (delay_thread_.joinable()) delay_thread_.join();
}

void RateLimitingQueue::AddLocked(const std::string& item) {
  if (shutting_down_ || dirty_.count(item)) return;
  dirty_.insert(item);
  // A key being reconciled is queued again when its worker is done.
  if (processing_.count(item)) return;
  queue_.push_back(item);
  cv_.notify_one();
}

void RateLimitingQueue::Add(const std::string& item) {
  std::lock_guard<std::mutex> l(mu_);
  AddLocked(item);
}

void RateLimitingQueue::AddAfter(const std::string& item, Clock::duration delay) {
  std::lock_guard<std::mutex> l(mu_);
  if (shutting_down_) return;
  if (delay <= Clock::duration::zero()) {
    AddLocked(item);
    return;
  }
  waiting_.push({clock_->Now() + delay, seq_++, item});
  delay_cv_.notify_one();
}

void RateLimitingQueue::AddRateLimited(const std::string& item) {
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
  return item;
}

void RateLimitingQueue::Done(const std::string& item) {
  std::lock_guard<std::mutex> l(mu_);
  processing_.erase(item);
  if (dirty_.count(item) && !shutting_down_) {
    queue_.push_back(item);
    cv_.notify_one();
  }
}

void RateLimitingQueue::ShutDown() {
  std::lock_guard<std::mutex> l(mu_);
  shutting_down_ = true;
  cv_.notify_all();
  delay_cv_.notify_all();
}

bool RateLimitingQueue::ShuttingDown() const {
  std::lock_guard<std::mutex> l(mu_);
  return shutting_down_;
}

size_t RateLimitingQueue::Len() const {
  std::lock_guard<std::mutex> l(mu_);
  return queue_.size();
}

void RateLimitingQueue::DelayLoop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!shutting_down_) {
    auto now = clock_->Now();
    while (!waiting_.empty() && waiting_.top().ready <= now) {
      std::string item = waiting_.top().item;
      waiting_.pop();
      AddLocked(item);
    }
    if (waiting_.empty()) {
      delay_cv_.wait(l);
    } else {
      clock_->WaitUntil(delay_cv_, l, waiting_.top().ready);
    }
  }
}

}  // namespace platform::manager
