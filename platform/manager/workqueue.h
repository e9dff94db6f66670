#ifndef PLATFORM_MANAGER_WORKQUEUE_H_
#define PLATFORM_MANAGER_WORKQUEUE_H_

// The queue between event sources and reconcile workers. An item is queued at
// most once however often it is added; an item being processed is not handed
// out again until Done, and one added meanwhile is queued again at Done. Items
// can be added after a delay or after the delay of the rate limiter.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/clock.h"
#include "platform/manager/rate_limiter.h"

namespace platform::manager {

class RateLimitingQueue {
 public:
  explicit RateLimitingQueue(std::unique_ptr<RateLimiter> limiter = DefaultControllerRateLimiter(),
                             std::shared_ptr<Clock> clock = RealClock());
  RateLimitingQueue(const RateLimitingQueue&) = delete;
  RateLimitingQueue& operator=(const RateLimitingQueue&) = delete;
  // Shuts down and joins the delay thread.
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

  // Wakes every Get with nullopt; later adds are ignored.
  void ShutDown();
  bool ShuttingDown() const;
  // Items waiting to be handed out (not counting delayed ones).
  size_t Len() const;

 private:
  struct Waiting {
    Clock::time_point ready;
    uint64_t seq;
    std::string item;
    bool operator>(const Waiting& o) const {
      return ready != o.ready ? ready > o.ready : seq > o.seq;
    }
  };
  void AddLocked(const std::string& item);
  void DelayLoop();

  std::unique_ptr<RateLimiter> limiter_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;        // Get waiters
  std::condition_variable delay_cv_;  // the delay thread
  std::deque<std::string> queue_;
  std::set<std::string> dirty_;
  std::set<std::string> processing_;
  std::priority_queue<Waiting, std::vector<Waiting>, std::greater<>> waiting_;
  uint64_t seq_ = 0;
  bool shutting_down_ = false;
  std::thread delay_thread_;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_WORKQUEUE_H_
