#include "platform/context/deadline_timer.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/context/weak_deadlines.h"

namespace platform {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }
  ~DeadlineTimer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void Schedule(TimePoint at, std::weak_ptr<DueTarget> target) {
    bool earliest;
    {
      std::lock_guard<std::mutex> l(mu_);
      earliest = heap_.empty() || at < heap_.Top().at;
      heap_.Push(at, std::move(target));
    }
    // An entry later than the first waits for it without a wake-up.
    if (earliest) cv_.notify_one();
  }

  size_t Size() {
    std::lock_guard<std::mutex> l(mu_);
    return heap_.size();
  }

 private:
  DeadlineTimer() : thread_([this] { Loop(); }) {}

  void Loop() {
    // Named as platform/thread names the agent's threads (a layer above).
    pthread_setname_np(pthread_self(), "ctx-deadlines");
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (heap_.empty()) {
        cv_.wait(l);
        continue;
      }
      const TimePoint at = heap_.Top().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(l, at);
        continue;
      }
      std::shared_ptr<DueTarget> target = heap_.Pop().target.lock();
      if (!target) continue;
      l.unlock();
      target->Due(at);
      // Released outside the lock: a target's last owner may be this entry.
      target.reset();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // A context cancelled long before its deadline (a watch's, minutes out)
  // leaves its entry until then: swept when they pile up.
  WeakDeadlines<DueTarget> heap_{1024};
  // Declared last: started once the rest is set.
  std::thread thread_;
};

}  // namespace

void CallWhenDue(TimePoint at, std::weak_ptr<DueTarget> target) {
  DeadlineTimer::Get().Schedule(at, std::move(target));
}

size_t PendingDueTimes() { return DeadlineTimer::Get().Size(); }

}  // namespace platform
