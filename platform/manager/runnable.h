#ifndef PLATFORM_MANAGER_RUNNABLE_H_
#define PLATFORM_MANAGER_RUNNABLE_H_

// Work the manager runs for as long as it runs.

#include <functional>
#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/status/status.h"

namespace platform::manager {

class Runnable {
 public:
  virtual ~Runnable() = default;
  // Blocks until `ctx` ends or the work fails; an error stops the manager.
  virtual Status Start(const Context& ctx) = 0;
  // Leader-only work waits for this replica's election.
  virtual bool NeedLeaderElection() const { return true; }
  // The name the manager's logs give it; may be empty.
  virtual std::string Name() const { return {}; }
};

using RunFunc = std::function<Status(const Context&)>;

// A runnable from a function; leader-only unless told otherwise.
std::shared_ptr<Runnable> RunnableFunc(RunFunc f, bool need_leader_election = true);

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_RUNNABLE_H_
