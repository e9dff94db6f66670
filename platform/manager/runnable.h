#ifndef PLATFORM_MANAGER_RUNNABLE_H_
#define PLATFORM_MANAGER_RUNNABLE_H_

// Work the manager runs for as long as it runs. The manager runs each
// runnable's Run as a task on a pool of its own: a runnable that only
// implements Start holds one of its threads until it returns; one that
// implements Run as a task (TaskRunnable) holds a thread only while a step
// of it runs, so that what waits between its passes costs no thread.

#include <functional>
#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/status/status.h"
#include "platform/thread/task.h"

namespace platform::manager {

class Runnable {
 public:
  virtual ~Runnable() = default;
  // Blocks until `ctx` ends or the work fails; an error stops the manager.
  virtual Status Start(const Context& ctx) = 0;
  // What the manager runs: by default Start, on the thread that runs the
  // task. `ctx` outlives the task.
  virtual thread::Task<Status> Run(const Context& ctx);
  // Leader-only work waits for this replica's election.
  virtual bool NeedLeaderElection() const { return true; }
  // The name the manager's logs give it; may be empty.
  virtual std::string Name() const { return {}; }
};

// A runnable written as a task: its waits hold no thread.
class TaskRunnable : public Runnable {
 public:
  // Ends when `ctx` ends or the work fails.
  thread::Task<Status> Run(const Context& ctx) override = 0;
  // Run, on this thread to its end (for callers other than the manager).
  Status Start(const Context& ctx) final;
};

using RunFunc = std::function<Status(const Context&)>;
using TaskFunc = std::function<thread::Task<Status>(const Context&)>;

// A runnable from a function; leader-only unless told otherwise.
std::shared_ptr<Runnable> RunnableFunc(RunFunc f, bool need_leader_election = true);
// A task runnable from a function returning the task (not a coroutine
// lambda itself: a lambda's captures do not live in the task's frame).
std::shared_ptr<Runnable> TaskRunnableFunc(TaskFunc f, bool need_leader_election = true);

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_RUNNABLE_H_
