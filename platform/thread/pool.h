#ifndef PLATFORM_THREAD_POOL_H_
#define PLATFORM_THREAD_POOL_H_

// A fixed number of threads that run what is posted to them, in the order
// posted: the executor that many waiting tasks share, so that what they
// cost at rest is a frame each rather than a thread each.
//
//   platform::thread::Pool pool(4);
//   task.Start(pool, [] { ... });
//
// The pool owns its threads: the destructor runs what is already queued,
// then stops and joins them. What runs on them must end on its own (its
// owner stops it and waits for it before the pool goes).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread/task.h"

namespace platform::thread {

class Pool : public Executor {
 public:
  // `threads` at least 1.
  explicit Pool(int threads);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void Post(std::function<void()> f) override;

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace platform::thread

#endif  // PLATFORM_THREAD_POOL_H_
