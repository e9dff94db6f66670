#ifndef PLATFORM_CHAN_CHANNEL_H_
#define PLATFORM_CHAN_CHANNEL_H_

// A bounded multi-producer, multi-consumer queue with close, the agent's
// stand-in for buffered channels. Sends block while the queue is full (by
// count, and by bytes when given a size function); receives block while it
// is empty and open. Both can be abandoned through a context.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/context/context.h"

namespace platform {

template <typename T>
class Channel {
 public:
  // What a value takes, for the bound in bytes.
  using SizeFunc = std::function<size_t(const T&)>;

  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  // Full also once the values queued take `max_bytes` by `size_of`; a value
  // larger than that is queued alone, so that none waits for ever.
  Channel(size_t capacity, size_t max_bytes, SizeFunc size_of)
      : capacity_(capacity == 0 ? 1 : capacity),
        max_bytes_(max_bytes),
        size_of_(std::move(size_of)) {}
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
    const size_t bytes = SizeOf(value);
    std::unique_lock<std::mutex> l(mu_);
    not_full_.wait(l, [&] { return closed_ || ended || HasRoom(bytes); });
    if (closed_ || ended) return false;
    PushLocked(std::move(value), bytes);
    return true;
  }

  // Queues without blocking; false when full or closed.
  bool TrySend(T value) {
    const size_t bytes = SizeOf(value);
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || !HasRoom(bytes)) return false;
    PushLocked(std::move(value), bytes);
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
  // What the queued values take by the size function (0 without one).
  size_t bytes() const {
    std::lock_guard<std::mutex> l(mu_);
    return bytes_;
  }

 private:
  size_t SizeOf(const T& value) const { return size_of_ ? size_of_(value) : 0; }
  // Under mu_: a value of `bytes` fits.
  bool HasRoom(size_t bytes) const {
    if (q_.size() >= capacity_) return false;
    return !size_of_ || q_.empty() || bytes_ + bytes <= max_bytes_;
  }
  void PushLocked(T value, size_t bytes) {
    q_.push_back({std::move(value), bytes});
    bytes_ += bytes;
    not_empty_.notify_one();
  }
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front().value);
    bytes_ -= q_.front().bytes;
    q_.pop_front();
    // A value that leaves may make room for more than one by bytes.
    if (size_of_) {
      not_full_.notify_all();
    } else {
      not_full_.notify_one();
    }
    return v;
  }

  // A queued value and what it takes.
  struct Entry {
    T value;
    size_t bytes;
  };

  const size_t capacity_;
  const size_t max_bytes_ = 0;
  const SizeFunc size_of_;
  size_t bytes_ = 0;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<Entry> q_;
  bool closed_ = false;
};

}  // namespace platform

#endif  // PLATFORM_CHAN_CHANNEL_H_
