#include "platform/thread/close_on_done.h"

#include <utility>

namespace platform::thread {

CloseOnDone::CloseOnDone(const platform::Context& ctx, std::function<void()> close)
    : CloseOnDone(ctx, std::move(close), platform::WithCancel(ctx)) {}

CloseOnDone::CloseOnDone(const platform::Context& ctx, std::function<void()> close,
                         std::pair<platform::Context, platform::CancelFunc> wait)
    : stop_(std::move(wait.second)), group_(wait.first) {
  group_.Go([ctx, close = std::move(close), wait = std::move(wait.first)] {
    wait.Wait();
    if (ctx.Done()) close();
    return platform::Status();
  });
}

void CloseOnDone::Stop() {
  stop_();
  // The close never fails; a throw from it is dropped with the thread.
  (void)group_.Wait();
}

}  // namespace platform::thread
