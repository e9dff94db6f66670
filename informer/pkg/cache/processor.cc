#include "informer/pkg/cache/processor.h"

namespace informer::pkg::cache {

ProcessorListener::ProcessorListener(std::shared_ptr<ResourceEventHandler> handler,
                                     size_t initial_buffer_size)
    : handler_(std::move(handler)) {
  (void)initial_buffer_size;  // a deque grows by itself, chunk by chunk
}

ProcessorListener::~ProcessorListener() { Stop(); }

void ProcessorListener::Add(Notification n) {
  std::lock_guard l(mu_);
  if (stopped_) return;
  pending_.push_back(std::move(n));
  cv_.notify_one();
}

void ProcessorListener::Start() {
  std::lock_guard l(mu_);
  if (stopped_ || thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void ProcessorListener::Stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    pending_.clear();
    cv_.notify_all();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool ProcessorListener::stopped() const {
  std::lock_guard l(mu_);
  return stopped_;
}

void ProcessorListener::Run() {
  for (;;) {
    Notification n;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stopped_ || !pending_.empty(); });
      if (stopped_) return;
      n = std::move(pending_.front());
      pending_.pop_front();
    }
    if (const auto* u = std::get_if<UpdateNotification>(&n)) {
      handler_->OnUpdate(u->old_obj, u->new_obj);
    } else if (const auto* a = std::get_if<AddNotification>(&n)) {
      handler_->OnAdd(a->new_obj, false);
    } else if (const auto* d = std::get_if<DeleteNotification>(&n)) {
      handler_->OnDelete(d->old_obj);
    }
  }
}

SharedProcessor::~SharedProcessor() {
  std::shared_lock l(listeners_lock_);
  for (auto& listener : listeners_) listener->Stop();
}

void SharedProcessor::AddListener(std::shared_ptr<ProcessorListener> listener) {
  std::unique_lock l(listeners_lock_);
  listeners_.push_back(listener);
  if (listeners_started_) listener->Start();
}

bool SharedProcessor::RemoveListener(const std::shared_ptr<ResourceEventHandler>& handler) {
  std::shared_ptr<ProcessorListener> removed;
  {
    std::unique_lock l(listeners_lock_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if ((*it)->handler() == handler) {
        removed = std::move(*it);
        listeners_.erase(it);
        break;
      }
    }
  }
  if (!removed) return false;
  // Outside the lock: the handler may still be finishing a notification.
  removed->Stop();
  return true;
}

void SharedProcessor::Distribute(const Notification& n) {
  std::shared_lock l(listeners_lock_);
  for (auto& listener : listeners_) listener->Add(n);
}

void SharedProcessor::Run(const platform::Context& stop) {
  {
    std::unique_lock l(listeners_lock_);
    if (stopped_) return;
    for (auto& listener : listeners_) listener->Start();
    listeners_started_ = true;
  }
  stop.Wait();
  std::unique_lock l(listeners_lock_);
  stopped_ = true;
  listeners_started_ = false;
  for (auto& listener : listeners_) listener->Stop();
}

}  // namespace informer::pkg::cache
