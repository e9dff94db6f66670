#include "informer/pkg/sync/merge.h"

#include <memory>
#include <mutex>

namespace informer::pkg::sync {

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
