#ifndef PLATFORM_CHAN_CHANNEL_H_
#define PLATFORM_CHAN_CHANNEL_H_

// A bounded multi-producer, multi-consumer queue with close, the agent's
// stand-in for buffered channels. Sends block while the queue is full;
// receives block while it is empty and open. Both can be abandoned through a
// context.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/context/context.h"

namespace platform {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t capacity() const { return capacity_; }

  // Blocks until there is room, the channel closes or `ctx` ends. False when
  // the value was not queued. Once the cancellation of `ctx` has returned,
  // no send under it queues anything, even when room appears at that moment:
  // a stopped producer's last value never lands after its successor's first.
  bool Send(T value, const Context& ctx = Context::Background()) {
    // Registered before the queue is looked at. The callback runs within the
    // cancellation (or at once when `ctx` has ended) and takes our lock, so
    // either the value was queued before the cancellation returned, or the
    // flag is seen under the lock. A context that cannot end registers
    // nothing. The flag keeps context locks out of the wait predicate.
    bool ended = false;
    auto wake = ctx.OnDone([this, &ended] {
      std::lock_guard<std::mutex> l(mu_);
      ended = true;
      not_full_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    not_full_.wait(l, [&] { return closed_ || ended || q_.size() < capacity_; });
    if (closed_ || ended) return false;
    q_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Queues without blocking; false when full or closed.
  bool TrySend(T value) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Blocks until a value arrives, or returns nullopt once the channel is
  // closed and drained, or `ctx` ends.
  std::optional<T> Receive(const Context& ctx = Context::Background()) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!q_.empty() || closed_) return PopLocked();
    }
    bool ended = false;
    auto wake = ctx.OnDone([this, &ended] {
      std::lock_guard<std::mutex> l(mu_);
      ended = true;
      not_empty_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait(l, [&] { return closed_ || !q_.empty() || ended; });
    return PopLocked();
  }

  // A value if one is queued, without blocking.
  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> l(mu_);
    return PopLocked();
  }

  // Ends the channel: queued values can still be received, sends fail.
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace platform

#endif  // PLATFORM_CHAN_CHANNEL_H_
