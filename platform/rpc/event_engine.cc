#include "platform/rpc/event_engine.h"

#include <absl/functional/any_invocable.h>
#include <absl/status/status.h>
#include <absl/status/statusor.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/context/clock.h"
#include "platform/thread/name.h"
#include "platform/thread/pool.h"

namespace platform::rpc {
namespace {

using grpc_event_engine::experimental::EventEngine;
using Fn = absl::AnyInvocable<void()>;
using TimePoint = platform::Clock::time_point;

// Set on a pool thread while it runs an engine's closure.
thread_local bool on_engine_thread = false;

// The pool every engine's closures run on: no thread at rest, and up to
// 32 under load, so that closures that block hold up no others.
thread::Pool& Closures() {
  // Never destroyed: gRPC's own threads may hand closures to an engine
  // until the process ends.
  static thread::Pool* pool = new thread::Pool(
      thread::PoolOptions{.min_threads = 0, .max_threads = 32, .name = "grpc-engine"});
  return *pool;
}

void RunOnPool(Fn fn) {
  // The pool takes copyable calls: the closure goes by reference, and what
  // it holds is let go once it ran, on the pool's thread.
  auto held = std::make_shared<Fn>(std::move(fn));
  Closures().Post([held] {
    on_engine_thread = true;
    (*held)();
    *held = nullptr;
    on_engine_thread = false;
  });
}

absl::Status Unimplemented(const char* what) {
  return absl::UnimplementedError(std::string(what) + " are not offered by this event engine");
}

// Delayed closures by time, on one thread that hands each to the pool when
// its time comes. The process's engines share one on the steady clock; an
// engine given a clock has one of its own.
class Timer {
 public:
  // The process's. Never destroyed, as the pool: gRPC's threads may ask for
  // a delay until the process ends, after the statics (the contexts'
  // deadline timer among them) have gone.
  static Timer& Process() {
    static Timer* timer = new Timer(RealClock());
    return *timer;
  }

  explicit Timer(std::shared_ptr<Clock> clock)
      : clock_(std::move(clock)), thread_([this] { Loop(); }) {}
  // Stops the thread; the closures still to run are dropped.
  ~Timer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // The time now on this timer's clock.
  TimePoint Now() const { return clock_->Now(); }

  // Runs `fn` on the pool at `at`, unless cancelled or dropped first; the
  // id for Cancel.
  uint64_t Schedule(TimePoint at, const EventEngine* engine, Fn fn) {
    bool earliest;
    uint64_t id;
    {
      std::lock_guard<std::mutex> l(mu_);
      id = next_id_++;
      earliest = tasks_.empty() || at < tasks_.begin()->first.at;
      tasks_.emplace(Key{at, id}, Task{engine, std::move(fn)});
      when_.emplace(id, at);
    }
    // A later one is found when the earlier one comes, without a wake-up.
    if (earliest) cv_.notify_one();
    return id;
  }

  // Whether the closure `id` of `engine` was still to run; it will not.
  bool Cancel(uint64_t id, const EventEngine* engine) {
    Fn dropped;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto w = when_.find(id);
      if (w == when_.end()) return false;
      auto t = tasks_.find(Key{w->second, id});
      if (t == tasks_.end() || t->second.engine != engine) return false;
      dropped = std::move(t->second.fn);
      tasks_.erase(t);
      when_.erase(w);
    }
    // Let go outside the lock: what it held may end another engine.
    return true;
  }

  // Drops the closures of `engine` still to run.
  void DropAll(const EventEngine* engine) {
    std::vector<Fn> dropped;
    std::lock_guard<std::mutex> l(mu_);
    for (auto t = tasks_.begin(); t != tasks_.end();) {
      if (t->second.engine != engine) {
        ++t;
        continue;
      }
      dropped.push_back(std::move(t->second.fn));
      when_.erase(t->first.id);
      t = tasks_.erase(t);
    }
    // `dropped` goes after the lock (declared before it).
  }

 private:
  struct Key {
    TimePoint at;
    uint64_t id;
    bool operator<(const Key& o) const { return at != o.at ? at < o.at : id < o.id; }
  };
  struct Task {
    const EventEngine* engine;
    Fn fn;
  };

  void Loop() {
    thread::SetThreadName("grpc-timer");
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (tasks_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = tasks_.begin();
      // A copy: the entry may be cancelled while this waits.
      const TimePoint at = first->first.at;
      if (clock_->Now() < at) {
        clock_->WaitUntil(cv_, l, at);
        continue;
      }
      Fn fn = std::move(first->second.fn);
      when_.erase(first->first.id);
      tasks_.erase(first);
      l.unlock();
      RunOnPool(std::move(fn));
      l.lock();
    }
  }

  const std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  uint64_t next_id_ = 1;
  std::map<Key, Task> tasks_;
  std::unordered_map<uint64_t, TimePoint> when_;
  // Declared last: started once the rest is set.
  std::thread thread_;
};

// Name lookups are the transports' own; one asked of the engine fails.
class NoResolver final : public EventEngine::DNSResolver {
 public:
  LookupTaskHandle LookupHostname(LookupHostnameCallback on_resolve, absl::string_view,
                                  absl::string_view, EventEngine::Duration) override {
    return Fail(std::move(on_resolve));
  }
  LookupTaskHandle LookupSRV(LookupSRVCallback on_resolve, absl::string_view,
                             EventEngine::Duration) override {
    return Fail(std::move(on_resolve));
  }
  LookupTaskHandle LookupTXT(LookupTXTCallback on_resolve, absl::string_view,
                             EventEngine::Duration) override {
    return Fail(std::move(on_resolve));
  }
  bool CancelLookup(LookupTaskHandle) override { return false; }

 private:
  template <typename Callback>
  static LookupTaskHandle Fail(Callback on_resolve) {
    // Answered later, never from within the call, as an engine answers.
    RunOnPool([cb = std::move(on_resolve)]() mutable { cb(Unimplemented("name lookups")); });
    return LookupTaskHandle{{0, 0}};
  }
};

class Engine final : public EventEngine {
 public:
  // On the process's timer, or on one of its own for `clock`.
  explicit Engine(std::shared_ptr<Clock> clock)
      : own_timer_(clock != nullptr ? std::make_unique<Timer>(std::move(clock)) : nullptr) {
    // Published last: see timer_.
    timer_.store(own_timer_ != nullptr ? own_timer_.get() : &Timer::Process(),
                 std::memory_order_release);
  }
  // On the thread that let go of the last reference: often a closure's on
  // the pool, as gRPC's last user of the engine goes.
  ~Engine() override { timer().DropAll(this); }

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>,
      const grpc_event_engine::experimental::EndpointConfig&,
      std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory>) override {
    return Unimplemented("listeners");
  }
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress&,
                           const grpc_event_engine::experimental::EndpointConfig&,
                           grpc_event_engine::experimental::MemoryAllocator, Duration) override {
    RunOnPool([cb = std::move(on_connect)]() mutable { cb(Unimplemented("connections")); });
    return ConnectionHandle{{0, 0}};
  }
  bool CancelConnect(ConnectionHandle) override { return false; }
  bool IsWorkerThread() override { return on_engine_thread; }
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions&) override {
    return std::make_unique<NoResolver>();
  }

  void Run(Closure* closure) override {
    RunOnPool([closure] { closure->Run(); });
  }
  void Run(Fn closure) override { RunOnPool(std::move(closure)); }
  TaskHandle RunAfter(Duration when, Closure* closure) override {
    return RunAfter(when, Fn([closure] { closure->Run(); }));
  }
  TaskHandle RunAfter(Duration when, Fn closure) override {
    Timer& timer = this->timer();
    const TimePoint now = timer.Now();
    TimePoint at = now;
    // Beyond the clock's range is never.
    if (when >= TimePoint::max() - now) {
      at = TimePoint::max();
    } else if (when > Duration::zero()) {
      at = now + std::chrono::duration_cast<Clock::duration>(when);
    }
    const uint64_t id = timer.Schedule(at, this, std::move(closure));
    return TaskHandle{{static_cast<intptr_t>(id), reinterpret_cast<intptr_t>(this)}};
  }
  bool Cancel(TaskHandle handle) override {
    if (handle.keys[1] != reinterpret_cast<intptr_t>(this)) return false;
    return timer().Cancel(static_cast<uint64_t>(handle.keys[0]), this);
  }

 private:
  Timer& timer() const { return *timer_.load(std::memory_order_acquire); }

  const std::unique_ptr<Timer> own_timer_;
  // Stored once made and read by every use and by the end. gRPC hands the
  // engine to its threads, and lets go of its last reference, through its
  // own atomics, which ThreadSanitizer does not see; this pair orders the
  // making (the timer's clock, the engine's own vtable) before each use
  // and before the end, wherever they run, for the sanitizer too.
  std::atomic<Timer*> timer_{nullptr};
};

}  // namespace

std::unique_ptr<EventEngine> NewEventEngine() { return std::make_unique<Engine>(nullptr); }

std::unique_ptr<EventEngine> NewEventEngine(std::shared_ptr<Clock> clock) {
  return std::make_unique<Engine>(std::move(clock));
}

void UseOwnEventEngine() {
  grpc_event_engine::experimental::SetEventEngineFactory([] { return NewEventEngine(); });
}

}  // namespace platform::rpc
