#ifndef PLATFORM_MANAGER_WORKQUEUE_H_
#define PLATFORM_MANAGER_WORKQUEUE_H_

// The queue between event sources and reconcile workers. An item is queued at
// most once however often it is added; an item being processed is not handed
// out again until Done, and one added meanwhile is queued again at Done. Items
// can be added after a delay or after the delay of the rate limiter.

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/context/clock.h"
#include "platform/context/context.h"
#include "platform/manager/rate_limiter.h"

namespace platform::manager {

// The series of one work queue (label "name"), owned by the registry they
// were made in, which must outlive the queue.
struct WorkQueueMetrics {
  // The series of the queue `name` in `registry`, each present from now on
  // (at 0), so that a rate can be taken from the start.
  static WorkQueueMetrics For(prometheus::Registry& registry, const std::string& name);

  prometheus::Gauge* depth = nullptr;
  prometheus::Counter* adds = nullptr;
  prometheus::Counter* retries = nullptr;
  prometheus::Histogram* queue_duration = nullptr;
  prometheus::Histogram* work_duration = nullptr;
  prometheus::Gauge* unfinished_work = nullptr;
  prometheus::Gauge* longest_running = nullptr;
};

class RateLimitingQueue {
 public:
  // With `metrics`, the queue keeps its series current (the two of the work
  // in progress at each UpdateUnfinishedWork).
  explicit RateLimitingQueue(std::unique_ptr<RateLimiter> limiter = DefaultControllerRateLimiter(),
                             std::shared_ptr<Clock> clock = RealClock(),
                             std::optional<WorkQueueMetrics> metrics = std::nullopt);
  RateLimitingQueue(const RateLimitingQueue&) = delete;
  RateLimitingQueue& operator=(const RateLimitingQueue&) = delete;
  // Shuts down; no timer of a delayed item calls it back from then on.
  ~RateLimitingQueue();

  // Queues `item` unless it is already queued. Ignored after ShutDown.
  void Add(const std::string& item);
  // Queues `item` once `delay` has passed (at once when it is not positive).
  void AddAfter(const std::string& item, Clock::duration delay);
  // Queues `item` after the rate limiter's delay for it.
  void AddRateLimited(const std::string& item);
  // Clears the item's failure history (not its place in the queue).
  void Forget(const std::string& item);
  int NumRequeues(const std::string& item);

  // Blocks for the next item; nullopt once shut down.
  std::optional<std::string> Get();
  // Ends the processing of an item handed out by Get.
  void Done(const std::string& item);

  // Wakes every Get with nullopt, drops the delayed items; later adds are
  // ignored.
  void ShutDown();
  bool ShuttingDown() const;
  // Items waiting to be handed out (not counting delayed ones).
  size_t Len() const;
  // Sets the series of the work in progress: the seconds of every item
  // handed out and not done yet, summed, and of the one handed out first.
  // Called before each scrape.
  void UpdateUnfinishedWork();

 private:
  // A delayed item's timer: its context, the function that releases it and
  // the registration of the call that queues the item.
  struct Delayed {
    Context timer;
    CancelFunc release;
    DoneRegistration queue;
  };
  void AddLocked(const std::string& item);
  // Under mu_: puts `item` at the end of the queue.
  void PushLocked(const std::string& item);
  // The timer of delayed item `id` ended: queues `item`.
  void Fire(uint64_t id, const std::string& item);
  // Gives up every timer (called under no lock: a timer's call may be
  // waiting for mu_).
  void DropDelayed();

  std::unique_ptr<RateLimiter> limiter_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // Get waiters
  std::deque<std::string> queue_;
  std::set<std::string> dirty_;
  std::set<std::string> processing_;
  // The delayed items not yet queued, by the number of their add.
  std::map<uint64_t, Delayed> delayed_;
  uint64_t seq_ = 0;
  bool shutting_down_ = false;
  std::optional<WorkQueueMetrics> metrics_;
  // With metrics: when each dirty item was added, and when each item in
  // processing was handed out.
  std::map<std::string, Clock::time_point> added_at_;
  std::map<std::string, Clock::time_point> started_at_;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_WORKQUEUE_H_
