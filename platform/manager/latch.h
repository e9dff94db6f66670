#ifndef PLATFORM_MANAGER_LATCH_H_
#define PLATFORM_MANAGER_LATCH_H_

// A one-way signal: once set it stays set, and waiters wake.

#include <condition_variable>
#include <mutex>

#include "platform/context/context.h"

namespace platform::manager {

class Latch {
 public:
  void Set() {
    std::lock_guard<std::mutex> l(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> l(mu_);
    return set_;
  }
  // True once set; false when `ctx` ended first.
  bool Wait(const Context& ctx) const {
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return set_ || ctx.Done(); });
    return set_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_LATCH_H_
