#ifndef PLATFORM_KUBE_TESTING_SCRIPTED_WATCH_H_
#define PLATFORM_KUBE_TESTING_SCRIPTED_WATCH_H_

// A watch for tests of watch loops: yields the results it was given in
// order, then stays open until stopped or its context ends.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/context/context.h"
#include "platform/kube/client.h"

namespace platform::kube::testing {

// What Next returns, in order.
using WatchScript = std::deque<Result<std::optional<WatchEvent>>>;

class ScriptedWatch : public WatchStream {
 public:
  ScriptedWatch(WatchScript script, Context ctx)
      : script_(std::move(script)), ctx_(std::move(ctx)) {}
  Result<std::optional<WatchEvent>> Next() override {
    if (!script_.empty()) {
      auto r = std::move(script_.front());
      script_.pop_front();
      return r;
    }
    std::unique_lock l(mu_);
    while (!stopped_ && !ctx_.Done()) cv_.wait_for(l, std::chrono::milliseconds(5));
    return std::optional<WatchEvent>();
  }
  void Stop() override {
    std::lock_guard l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  WatchScript script_;
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace platform::kube::testing

#endif  // PLATFORM_KUBE_TESTING_SCRIPTED_WATCH_H_
