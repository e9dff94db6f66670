#include "informer/pkg/sync/merge.h"

#include <memory>
#include <mutex>

namespace informer::pkg::sync {

std::pair<platform::Context, platform::CancelFunc> Merge(
    const std::vector<platform::Context>& inputs) {
  // Not a structured binding: clang 14 cannot capture one in a lambda.
  auto cancellable = platform::WithCancel(platform::Context::Background());
  platform::Context ctx = cancellable.first;
  platform::CancelFunc cancel = cancellable.second;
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
