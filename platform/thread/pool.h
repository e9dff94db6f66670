#ifndef PLATFORM_THREAD_POOL_H_
#define PLATFORM_THREAD_POOL_H_

// Threads that run what is posted to them, in the order posted: the
// executor that many waiting tasks share, so that what they cost at rest is
// a frame each rather than a thread each. A pool keeps `min_threads`; under
// load (something posted while every thread is busy) it starts more, up to
// `max_threads`, and each of those ends once it found nothing to run for
// `idle_exit`, so that a burst (the listings of a start-up, each holding
// its thread while it waits for the client's rate limit) runs side by side
// and the pool at rest is back to its minimum.
//
//   platform::thread::Pool pool({.min_threads = 2, .max_threads = 16});
//   task.Start(pool, [] { ... });
//
// The pool owns its threads: the destructor runs what is already queued,
// then stops and joins them. What runs on them must end on its own (its
// owner stops it and waits for it before the pool goes).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/thread/executor.h"

namespace platform::thread {

struct PoolOptions {
  // Kept for the pool's life; 0 or more.
  int min_threads = 1;
  // At most this many at once; at least 1 and min_threads.
  int max_threads = 1;
  // A thread beyond the minimum ends after this long without work.
  std::chrono::steady_clock::duration idle_exit = std::chrono::seconds(5);
  // The name of its threads (platform/thread/name.h), after the owner.
  const char* name = "pool";
};

class Pool : public Executor {
 public:
  explicit Pool(PoolOptions options);
  // `threads` threads, no more and no fewer.
  explicit Pool(int threads) : Pool(PoolOptions{.min_threads = threads, .max_threads = threads}) {}
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void Post(std::function<void()> f) override;
  // The threads it has now (ended ones not yet joined aside).
  int threads() const;

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  // Under mu_: starts one more thread.
  void StartLocked();
  // Under mu_: joins the threads that ended (they hold no lock by then).
  void ReapLocked();
  void Loop(Worker* self);

  const PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  // Every thread started and not joined; `running_` of them not ended, of
  // which `idle_` wait for work.
  std::list<Worker> workers_;
  int running_ = 0;
  int idle_ = 0;
};

}  // namespace platform::thread

#endif  // PLATFORM_THREAD_POOL_H_
