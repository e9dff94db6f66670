/*
 * Runs tasks on threads of their own, keeps the first failure and cancels a shared context on it;
 * Merge ties one context to several inputs.
 */
#include "informer/pkg/sync/group.h"

#include <memory>

namespace informer::pkg::sync {

Group::Group(const platform::Context& parent) : Group(platform::WithCancel(parent)) {}

Group::Group(std::pair<platform::Context, platform::CancelFunc> ctx)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {}

Group::~Group() { Wait(); }

void Group::Go(std::function<platform::Status()> fn) {
  std::lock_guard l(mu_);
  // The thread uses `this`, so the group must outlive it; the destructor's Wait sees to that.
  threads_.emplace_back([this, fn = std::move(fn)] {
    platform::Status s = fn();
    if (s.ok()) return;
    std::lock_guard g(mu_);
    if (first_.ok()) {
      // Later failures are dropped: the first one is what Wait returns.
      first_ = s;
      cancel_();
    }
  });
}

platform::Status Group::Wait() {
  std::vector<std::thread> threads;
  {
    // Takes the threads out under the lock but joins them after releasing it, since a failing task
    // needs `mu_` to finish.
    std::lock_guard l(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  cancel_();
  std::lock_guard l(mu_);
  return first_;
}

std::pair<platform::Context, platform::CancelFunc> Merge(
    const std::vector<platform::Context>& inputs) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // The registrations end with the release, so nothing outlives the merge.
  auto regs = std::make_shared<std::vector<platform::DoneRegistration>>();
  for (const auto& in : inputs) regs->push_back(in.OnDone(cancel));
  auto once = std::make_shared<std::once_flag>();
  auto release = [cancel, regs, once] {
    cancel();
    std::call_once(*once, [&] { regs->clear(); });
  };
  return {ctx, release};
}

}  // namespace informer::pkg::sync
