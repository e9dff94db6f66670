#include "platform/thread/group.h"

namespace platform::thread {

Group::Group(const platform::Context& parent) : Group(platform::WithCancel(parent)) {}

Group::Group(std::pair<platform::Context, platform::CancelFunc> ctx)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {}

Group::~Group() { Wait(); }

void Group::Go(std::function<platform::Status()> fn) {
  std::lock_guard l(mu_);
  threads_.emplace_back([this, fn = std::move(fn)] {
    platform::Status s = fn();
    if (s.ok()) return;
    std::lock_guard g(mu_);
    if (first_.ok()) {
      first_ = s;
      cancel_();
    }
  });
}

platform::Status Group::Wait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  cancel_();
  std::lock_guard l(mu_);
  return first_;
}

}  // namespace platform::thread
