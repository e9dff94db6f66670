#ifndef API_PKG_MACHINERY_SYNC_CONTEXT_H_
#define API_PKG_MACHINERY_SYNC_CONTEXT_H_

// Turns a stop channel into a cancellable context, for code that is handed a
// stop channel but calls APIs that take contexts.

#include <memory>
#include <utility>

#include "platform/chan/channel.h"
#include "platform/context/context.h"
#include "platform/thread/group.h"

namespace api::pkg::machinery::sync {
namespace internal {

// Owns the watcher thread; ending it cancels the context so that the thread
// can be joined.
class ChannelWatcher {
 public:
  ChannelWatcher(const platform::Context& ctx, platform::CancelFunc cancel)
      : cancel_(std::move(cancel)), group_(ctx) {}
  ChannelWatcher(const ChannelWatcher&) = delete;
  ChannelWatcher& operator=(const ChannelWatcher&) = delete;
  // The group joins the thread after the cancel.
  ~ChannelWatcher() { cancel_(); }

  platform::thread::Group& group() { return group_; }

 private:
  platform::CancelFunc cancel_;
  platform::thread::Group group_;
};

}  // namespace internal

// A context of its own (derived from a fresh background context) that ends
// when `stop` delivers a value or is closed, or when the returned function is
// called. With no channel the context only ends by the function. A value
// waiting in the channel is consumed.
//
// The returned function owns the watcher thread: when its last copy is
// destroyed the context is cancelled and the thread joined, so no thread
// outlives its caller.
template <typename T>
std::pair<platform::Context, platform::CancelFunc> ContextForChannel(
    std::shared_ptr<platform::Channel<T>> stop) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  if (stop == nullptr) return {ctx, cancel};
  if (stop->TryReceive().has_value() || stop->closed()) {
    cancel();
    return {ctx, cancel};
  }
  auto watcher = std::make_shared<internal::ChannelWatcher>(ctx, cancel);
  watcher->group().Go([ctx = ctx, cancel = cancel, stop] {
    auto got = stop->Receive(ctx);
    if (got.has_value() || stop->closed()) cancel();
    return platform::Status();
  });
  return {ctx, [watcher, cancel = cancel] { cancel(); }};
}

}  // namespace api::pkg::machinery::sync

#endif  // API_PKG_MACHINERY_SYNC_CONTEXT_H_
