#include "platform/context/deadline_timer.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
      if (heap_.size() >= sweep_at_) SweepLocked();
      earliest = heap_.empty() || at < heap_.front().at;
      heap_.push_back(Entry{at, std::move(target)});
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
    // An entry later than the first waits for it without a wake-up.
    if (earliest) cv_.notify_one();
  }

  struct Entry {
    TimePoint at;
    std::weak_ptr<DueTarget> target;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  size_t Size() {
    std::lock_guard<std::mutex> l(mu_);
    return heap_.size();
  }

 private:
  DeadlineTimer() : thread_([this] { Loop(); }) {}

  // Drops the entries of targets gone. A context cancelled long before its
  // deadline (a watch's, minutes out) leaves its entry here until then, and
  // the weak reference keeps the target's memory (one block with its count):
  // a process that starts and stops many would hold every one of them. Swept
  // once the entries have doubled since the last sweep, which costs each
  // entry a constant share and keeps at most twice the live ones (or
  // kMinSweep).
  void SweepLocked() {
    std::erase_if(heap_, [](const Entry& e) { return e.target.expired(); });
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
    if (heap_.capacity() > 4 * heap_.size() + kMinSweep) heap_.shrink_to_fit();
    sweep_at_ = std::max(kMinSweep, 2 * heap_.size());
  }

  void Loop() {
    // Named as platform/thread names the agent's threads (a layer above).
    pthread_setname_np(pthread_self(), "ctx-deadlines");
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (heap_.empty()) {
        cv_.wait(l);
        continue;
      }
      const TimePoint at = heap_.front().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(l, at);
        continue;
      }
      std::shared_ptr<DueTarget> target = heap_.front().target.lock();
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      heap_.pop_back();
      if (!target) continue;
      l.unlock();
      target->Due(at);
      // Released outside the lock: a target's last owner may be this entry.
      target.reset();
      l.lock();
    }
  }

  static constexpr size_t kMinSweep = 1024;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // A min-heap on `at` (std::greater).
  std::vector<Entry> heap_;
  // The size at which the next Schedule sweeps.
  size_t sweep_at_ = kMinSweep;
  // Declared last: started once the rest is set.
  std::thread thread_;
};

}  // namespace

void CallWhenDue(TimePoint at, std::weak_ptr<DueTarget> target) {
  DeadlineTimer::Get().Schedule(at, std::move(target));
}

size_t PendingDueTimes() { return DeadlineTimer::Get().Size(); }

}  // namespace platform
