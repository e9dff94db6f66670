#include "platform/thread/alarm.h"

#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread/name.h"
#include "platform/thread/pool.h"

namespace platform::thread {
namespace internal_alarm {

// One alarm's deadline and call, shared with the timer thread's entries
// and the call in progress.
struct State {
  std::function<void()> fire;
  std::mutex mu;
  std::condition_variable idle;
  // The deadline set, if any.
  std::optional<Alarm::TimePoint> deadline;
  // The time of the timer thread's entry that counts for this alarm, if
  // any (earlier entries that a Set replaced are stale and skipped).
  std::optional<Alarm::TimePoint> watched;
  bool running = false;
  bool stopped = false;
};

}  // namespace internal_alarm

namespace {

using internal_alarm::State;

// The timer thread and the pool the calls run on, for the process's life.
class Timers {
 public:
  static Timers& Get() {
    static Timers t;
    return t;
  }
  ~Timers() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // Watches `s` at `at`.
  void Watch(Alarm::TimePoint at, std::weak_ptr<State> s) {
    bool earliest;
    {
      std::lock_guard l(mu_);
      earliest = heap_.empty() || at < heap_.top().at;
      heap_.push(Entry{at, std::move(s)});
    }
    // A later entry than the first one waits for it without a wake-up.
    if (earliest) cv_.notify_one();
  }

  // Runs the call of `s` on the pool; `s` is marked running.
  void Run(std::shared_ptr<State> s) {
    pool_.Post([this, s] {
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

 private:
  struct Entry {
    Alarm::TimePoint at;
    std::weak_ptr<State> state;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  Timers() : thread_([this] { Loop(); }) {}

  void Loop() {
    SetThreadName("alarms");
    std::unique_lock l(mu_);
    while (!stop_) {
      if (heap_.empty()) {
        cv_.wait(l);
        continue;
      }
      const Alarm::TimePoint at = heap_.top().at;
      if (std::chrono::steady_clock::now() < at) {
        cv_.wait_until(l, at);
        continue;
      }
      std::shared_ptr<State> s = heap_.top().state.lock();
      heap_.pop();
      if (!s) continue;
      l.unlock();
      Due(at, std::move(s));
      l.lock();
    }
  }

  // The entry of `s` at `at` came: calls it, watches its later deadline,
  // or skips a stale or cancelled entry.
  void Due(Alarm::TimePoint at, std::shared_ptr<State> s) {
    std::unique_lock l(s->mu);
    if (s->stopped || s->watched != at) return;
    s->watched.reset();
    if (!s->deadline) return;
    if (*s->deadline > std::chrono::steady_clock::now()) {
      s->watched = s->deadline;
      const Alarm::TimePoint later = *s->deadline;
      l.unlock();
      Watch(later, std::move(s));
      return;
    }
    // A call in progress watches the deadline again when it ends.
    if (s->running) return;
    s->deadline.reset();
    s->running = true;
    l.unlock();
    Run(std::move(s));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  // Its threads start for a call and end once idle.
  Pool pool_{PoolOptions{.min_threads = 0,
                         .max_threads = 64,
                         .idle_exit = std::chrono::seconds(1),
                         .name = "alarm-call"}};
  // Declared last: started once the rest is set.
  std::thread thread_;
};

}  // namespace

Alarm::Alarm(std::function<void()> fire) : state_(std::make_shared<State>()) {
  state_->fire = std::move(fire);
  // The timer thread starts with the first alarm.
  Timers::Get();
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
  Timers::Get().Watch(at, state_);
}

void Alarm::Cancel() {
  std::lock_guard l(state_->mu);
  state_->deadline.reset();
}

}  // namespace platform::thread
