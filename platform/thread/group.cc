#include "platform/thread/group.h"

#include "platform/status/catch.h"

namespace platform::thread {

Group::Group(const platform::Context& parent) : Group(platform::WithCancel(parent)) {}

Group::Group(std::pair<platform::Context, platform::CancelFunc> ctx)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {}

// An owner that wants the error calls Wait before the group goes.
Group::~Group() { Wait().IgnoreError(); }

void Group::Go(std::function<platform::Status()> fn) {
  std::lock_guard l(mu_);
  threads_.emplace_back([this, fn = std::move(fn)] {
    // A throw would end the process; it fails the group like an error.
    platform::Status s = platform::CatchAll(
        {.prefix = "uncaught exception: ", .unknown_error = "uncaught exception"}, fn);
    if (s.ok()) return;
    std::lock_guard g(mu_);
    if (first_.ok()) {
      first_ = s;
      cancel_();
    }
  });
}

platform::Status Group::Wait() {
  std::unique_lock l(mu_);
  joined_.wait(l, [&] { return !waiting_; });
  waiting_ = true;
  // Threads may start others while they are joined: join until none is left.
  while (!threads_.empty()) {
    std::vector<std::thread> threads;
    threads.swap(threads_);
    l.unlock();
    for (auto& t : threads) t.join();
    l.lock();
  }
  waiting_ = false;
  joined_.notify_all();
  l.unlock();
  cancel_();
  l.lock();
  return first_;
}

}  // namespace platform::thread
