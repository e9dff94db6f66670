#include "platform/thread/close_on_done.h"

#include <utility>

namespace platform::thread {

CloseOnDone::CloseOnDone(const platform::Context& ctx, std::function<void()> close) : group_(ctx) {
  group_.Go([this, ctx, close = std::move(close)] {
    group_.context().Wait();
    if (ctx.Done()) close();
    return platform::Status();
  });
}

void CloseOnDone::Stop() {
  group_.Cancel();
  // The close returns nothing; a throw from it ends only its thread.
  group_.Wait().IgnoreError();
}

}  // namespace platform::thread
