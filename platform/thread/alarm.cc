#include "platform/thread/alarm.h"

#include <utility>

#include "platform/context/deadline_timer.h"
#include "platform/thread/pool.h"

namespace platform::thread {
namespace internal_alarm {

// One alarm's deadline and call, shared with the timer's entries and the
// call in progress.
struct State : DueTarget, std::enable_shared_from_this<State> {
  // The entry at `at` came: calls the alarm, watches its later deadline, or
  // skips a stale or cancelled entry.
  void Due(Alarm::TimePoint at) override;

  std::function<void()> fire;
  std::mutex mu;
  std::condition_variable idle;
  // The deadline set, if any.
  std::optional<Alarm::TimePoint> deadline;
  // The time of the timer's entry that counts for this alarm, if any (earlier entries that a Set
  // replaced are stale and skipped).
  std::optional<Alarm::TimePoint> watched;
  bool running = false;
  bool stopped = false;
};

}  // namespace internal_alarm

namespace {

using internal_alarm::State;

// Watches `s` at `at` on the process's deadline timer.
void Watch(Alarm::TimePoint at, const std::shared_ptr<State>& s) { CallWhenDue(at, s); }

// The pool the calls run on. Its threads start for a call and end once idle.
// Alarms end with their owners, before the process's statics do, so none is
// due once this pool has gone.
Pool& Calls() {
  static Pool pool{PoolOptions{.min_threads = 0,
                               .max_threads = 64,
                               .idle_exit = std::chrono::seconds(1),
                               .name = "alarm-call"}};
  return pool;
}

// Runs the call of `s` on the pool; `s` is marked running.
void Run(std::shared_ptr<State> s) {
  Calls().Post([s] {
    {
      std::unique_lock l(s->mu);
      if (s->stopped) {
        s->running = false;
        s->idle.notify_all();
        return;
      }
    }
    s->fire();
    std::unique_lock l(s->mu);
    s->running = false;
    s->idle.notify_all();
    // A deadline that passed, or was set, while the call ran.
    if (s->stopped || !s->deadline || s->watched) return;
    s->watched = s->deadline;
    const Alarm::TimePoint at = *s->deadline;
    l.unlock();
    Watch(at, s);
  });
}

}  // namespace

namespace internal_alarm {

void State::Due(Alarm::TimePoint at) {
  std::unique_lock l(mu);
  if (stopped || watched != at) return;
  watched.reset();
  if (!deadline) return;
  if (*deadline > std::chrono::steady_clock::now()) {
    watched = deadline;
    const Alarm::TimePoint later = *deadline;
    l.unlock();
    Watch(later, shared_from_this());
    return;
  }
  // A call in progress watches the deadline again when it ends.
  if (running) return;
  deadline.reset();
  running = true;
  l.unlock();
  Run(shared_from_this());
}

}  // namespace internal_alarm

Alarm::Alarm(std::function<void()> fire) : state_(std::make_shared<State>()) {
  state_->fire = std::move(fire);
}

Alarm::~Alarm() {
  std::unique_lock l(state_->mu);
  state_->stopped = true;
  state_->deadline.reset();
  state_->idle.wait(l, [&] { return !state_->running; });
}

void Alarm::Set(TimePoint at) {
  std::unique_lock l(state_->mu);
  state_->deadline = at;
  // An entry at or before `at` finds this deadline when it comes.
  if (state_->running || (state_->watched && *state_->watched <= at)) return;
  state_->watched = at;
  l.unlock();
  Watch(at, state_);
}

void Alarm::Cancel() {
  std::lock_guard l(state_->mu);
  state_->deadline.reset();
}

}  // namespace platform::thread
