#ifndef PLATFORM_CONTEXT_DEADLINE_TIMER_H_
#define PLATFORM_CONTEXT_DEADLINE_TIMER_H_

// The process's one thread for deadlines. Contexts' deadlines and other
// owners of timed calls (platform/thread's alarms) share it instead of
// keeping a timer thread each. It is joined at exit, with the statics; the
// one other timer thread, gRPC's event engine's (platform/rpc/event_engine.h),
// is kept apart because gRPC may ask it for a delay after that.

#include <chrono>
#include <cstddef>
#include <memory>

namespace platform {

// An owner told when a time it asked for has come.
class DueTarget {
 public:
  virtual ~DueTarget() = default;
  // Called on the timer's thread once `at` has passed. It must not block:
  // every later deadline of the process waits for it.
  virtual void Due(std::chrono::steady_clock::time_point at) = 0;
};

// Calls `target->Due(at)` once `at` has passed, unless the target is gone by
// then. Asking again for a time already asked for calls it again. The times
// of targets gone are forgotten before their time as well: what the timer
// holds stays within twice the times of live targets (or about a thousand).
void CallWhenDue(std::chrono::steady_clock::time_point at, std::weak_ptr<DueTarget> target);

// The times the timer holds, those of targets gone included (tests).
size_t PendingDueTimes();

}  // namespace platform

#endif  // PLATFORM_CONTEXT_DEADLINE_TIMER_H_
