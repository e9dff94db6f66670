#ifndef PLATFORM_CONTEXT_TESTING_RUNNING_H_
#define PLATFORM_CONTEXT_TESTING_RUNNING_H_

// Runs a blocking start function (a cache's, a runnable's) on a thread of its
// own for the length of a test scope: leaving the scope, even through a failed
// assertion, cancels its context and joins the thread.

#include <functional>
#include <thread>

#include "platform/context/context.h"

namespace platform::testing {

class Running {
 public:
  // Calls `start` with a context that ends when this object goes.
  template <typename F>
  explicit Running(F start) {
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    // What it returns is for the test to read from its effects.
    thread_ = std::thread([start = std::move(start), ctx = ctx_]() mutable { (void)start(ctx); });
  }
  ~Running() {
    cancel_();
    thread_.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // The context handed to the start function.
  const platform::Context& ctx() const { return ctx_; }

 private:
  platform::Context ctx_ = platform::Context::Background();
  platform::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace platform::testing

#endif  // PLATFORM_CONTEXT_TESTING_RUNNING_H_
