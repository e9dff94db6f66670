#ifndef PLATFORM_THREAD_TASK_H_
#define PLATFORM_THREAD_TASK_H_

// A unit of work written as straight-line code that waits without holding a
// thread: a coroutine whose steps run on an executor (a few threads shared
// by many tasks, or the caller's thread). A task waits by awaiting another
// task or a Suspend whose callback resumes it; every resumption is posted to
// the task's executor, so a task never grows the stack of the thread that
// resumes it and a callback never runs a task's step itself.
//
//   thread::Task<Status> Step(...) { co_await Suspend(...); co_return {}; }
//   thread::RunInline(Step(...));           // on this thread, to its end
//   task.Start(pool, [] { /* ended */ });   // on the pool, returns at once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/thread/executor.h"

namespace platform::thread {

namespace internal_task {

// What every task's promise holds, whatever its value.
struct PromiseBase {
  Executor* executor = nullptr;
  // The task awaiting this one, or none for a started one.
  std::coroutine_handle<> continuation;
  // A started task's end.
  std::function<void()> done;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct Final {
    bool await_ready() noexcept { return false; }
    template <typename P>
    void await_suspend(std::coroutine_handle<P> h) noexcept {
      // Posted, not resumed here: the awaiting task's next step starts from
      // the executor's loop, so that a chain of tasks that end at once
      // does not nest on the stack. Nothing of the frame is touched after
      // the post: the awaiting task may destroy it at once.
      PromiseBase& p = h.promise();
      Executor* ex = p.executor;
      if (p.continuation) {
        ex->Post([c = p.continuation] { c.resume(); });
      } else if (p.done) {
        ex->Post(std::move(p.done));
      }
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() { error = std::current_exception(); }
};

// A task awaited: runs it on the awaiting task's executor, then gives its
// value (or rethrows what it threw).
template <typename T, typename Promise>
struct TaskAwaiter {
  std::coroutine_handle<Promise> h;
  bool await_ready() noexcept { return false; }
  template <typename P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> caller) noexcept {
    h.promise().executor = caller.promise().executor;
    h.promise().continuation = caller;
    return h;
  }
  T await_resume() {
    auto& p = h.promise();
    if (p.error) std::rethrow_exception(p.error);
    return std::move(*p.value);
  }
};

// Two calls resume a suspended task: its arming's return and the
// callback. Whichever comes second posts the task's next step, so that a
// callback made before the arming returned cannot run the task while the
// arming still uses its frame.
struct Gate {
  std::atomic<int> left{2};
  Executor* ex = nullptr;
  std::coroutine_handle<> h;
  void Pass() {
    if (left.fetch_sub(1) == 1) ex->Post([c = h] { c.resume(); });
  }
};

// See Suspend.
template <typename Arm>
struct SuspendAwaiter {
  Arm arm;
  bool await_ready() noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto gate = std::make_shared<Gate>();
    gate->ex = h.promise().executor;
    gate->h = h;
    arm([gate] { gate->Pass(); });
    gate->Pass();
  }
  void await_resume() noexcept {}
};

}  // namespace internal_task

// A lazily started coroutine returning T (a value type, default
// constructible or not). Awaited by another task, it runs on that task's
// executor; Start runs a top-level one. Destroying a task that has started
// and not ended is a fault: its owner waits for its end first.
template <typename T>
class [[nodiscard]] Task {
 public:
  // The name the language looks the promise up by.
  struct promise_type : internal_task::PromiseBase {  // NOLINT(readability-identifier-naming)
    std::optional<T> value;
    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    template <typename V>
    void return_value(V&& v) {
      value.emplace(std::forward<V>(v));
    }
  };

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  // Runs the task on `ex` from its start; `done` is posted to `ex` once it
  // ended (then Result may be read and the task destroyed).
  void Start(Executor& ex, std::function<void()> done) {
    h_.promise().executor = &ex;
    h_.promise().done = std::move(done);
    ex.Post([h = h_] { h.resume(); });
  }
  // An ended task's value; rethrows what it threw.
  T Result() {
    auto& p = h_.promise();
    if (p.error) std::rethrow_exception(p.error);
    return std::move(*p.value);
  }

  internal_task::TaskAwaiter<T, promise_type> operator co_await() && noexcept { return {h_}; }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// Suspends the awaiting task until the function handed to `arm` is called
// (once, from any thread, at once inside `arm` included); the task then
// goes on from its executor. What `arm` sets up must stay valid until the
// call: it lives in the awaiting task's frame, and the task may go on (and
// leave the scope that holds it) as soon as the call is made.
//
//   co_await Suspend([&](std::function<void()> resume) {
//     stream.WhenReady(std::move(resume));
//   });
template <typename Arm>
internal_task::SuspendAwaiter<Arm> Suspend(Arm arm) {
  return {std::move(arm)};
}

// Runs posted functions on the thread that calls Drain.
class InlineExecutor : public Executor {
 public:
  void Post(std::function<void()> f) override {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(f));
    cv_.notify_one();
  }
  // Runs what is posted, waiting for more, until `stop` is true after a
  // run (checked under no lock, on this thread).
  template <typename Stop>
  void Drain(Stop stop) {
    while (!stop()) {
      std::function<void()> f;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !queue_.empty(); });
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// Runs `task` on the caller's thread to its end and returns its value (or
// rethrows what it threw). The task's waits block this thread; their
// callbacks come from wherever they are made.
template <typename T>
T RunInline(Task<T> task) {
  InlineExecutor ex;
  bool ended = false;
  task.Start(ex, [&ended] { ended = true; });
  ex.Drain([&ended] { return ended; });
  return task.Result();
}

}  // namespace platform::thread

#endif  // PLATFORM_THREAD_TASK_H_
