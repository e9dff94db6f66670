#ifndef PLATFORM_THREAD_ALARM_H_
#define PLATFORM_THREAD_ALARM_H_

// Alarms: calls at a deadline for many owners, watched by the process's
// deadline timer (platform/context/deadline_timer.h, which also ends the
// contexts' deadlines) instead of a thread each. The timer only posts a due
// alarm's call to the alarms' pool (no thread at rest, one per call in
// progress), so that a call that blocks holds up no other alarm. One
// alarm's calls never overlap: a deadline that passes while its call runs
// calls it again after that call.
//
//   platform::thread::Alarm alarm([this] { Flush(); });
//   alarm.Set(std::chrono::steady_clock::now() + quiet);   // or again, later
//   alarm.Cancel();
//
// Setting a deadline later than one already watched costs no wake-up of the
// timer: it finds the later one when the earlier one comes, so an
// owner may move its deadline on at every write.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::thread {

namespace internal_alarm {
struct State;
}  // namespace internal_alarm

class Alarm {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Calls `fire` (on a thread of the alarms' pool, with no lock of the
  // alarm held) once the deadline last set has passed. `fire` may Set or
  // Cancel this alarm again.
  explicit Alarm(std::function<void()> fire);
  // Cancels, and waits for a call in progress; not to be called from the
  // alarm's own call.
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // The deadline from now on, in place of any earlier one.
  void Set(TimePoint at);
  // No call for the deadline set (a call already running goes on).
  void Cancel();

 private:
  std::shared_ptr<internal_alarm::State> state_;
};

}  // namespace platform::thread

#endif  // PLATFORM_THREAD_ALARM_H_
