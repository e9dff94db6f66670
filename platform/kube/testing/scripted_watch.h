#ifndef PLATFORM_KUBE_TESTING_SCRIPTED_WATCH_H_
#define PLATFORM_KUBE_TESTING_SCRIPTED_WATCH_H_

// A watch for tests of watch loops: yields the results it was given in
// order, then stays open until stopped or its context ends; ready (see
// WhenReady) while results are left, and at its end.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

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
    std::function<void()> ready;
    {
      std::lock_guard l(mu_);
      stopped_ = true;
      cv_.notify_all();
      ready = std::exchange(ready_, nullptr);
    }
    if (ready) ready();
  }
  void WhenReady(std::function<void()> ready) override {
    bool waits = false;
    {
      std::lock_guard l(mu_);
      waits = script_.empty() && !stopped_;
      if (waits) ready_ = std::move(ready);
    }
    if (!waits) {
      ready();
      return;
    }
    // Stop calls it, or the context's end does (at once when it has ended).
    if (!end_registered_) {
      end_registered_ = true;
      end_ = ctx_.OnDone([this] { Stop(); });
    }
  }

 private:
  WatchScript script_;
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::function<void()> ready_;
  // The reader's thread only.
  bool end_registered_ = false;
  DoneRegistration end_;
};

}  // namespace platform::kube::testing

#endif  // PLATFORM_KUBE_TESTING_SCRIPTED_WATCH_H_
