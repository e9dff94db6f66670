#ifndef PLATFORM_THREAD_EXECUTOR_H_
#define PLATFORM_THREAD_EXECUTOR_H_

// Where work is posted to run: the interface that tasks (task.h) run their
// steps on and that a pool (pool.h) implements, apart from both, for code
// that only hands an executor on.

#include <functional>

namespace platform::thread {

// Runs posted functions, each to its end, one at a time or several at
// once on threads of its own.
class Executor {
 public:
  virtual ~Executor() = default;
  // Queues `f`; it runs soon on one of the executor's threads. Safe from
  // any thread, callbacks of contexts and timers included (it never
  // blocks for long).
  virtual void Post(std::function<void()> f) = 0;
};

}  // namespace platform::thread

#endif  // PLATFORM_THREAD_EXECUTOR_H_
