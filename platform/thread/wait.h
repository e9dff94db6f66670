#ifndef PLATFORM_THREAD_WAIT_H_
#define PLATFORM_THREAD_WAIT_H_

// The waits of a task (platform/thread/task.h) that hold no thread: a sleep,
// the end of a context, a ticker's next tick, and two tasks side by side.
// Each resumes the awaiting task from its executor.
//
//   platform::Ticker ticker(clock, interval);
//   do Poll(ctx); while (co_await thread::NextTick(ctx, ticker));

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/context/clock.h"
#include "platform/context/context.h"
#include "platform/context/ticker.h"
#include "platform/thread/task.h"

namespace platform::thread {

// Resumes once `d` of `clock` has passed or `ctx` ended; true when `ctx`
// ended.
Task<bool> SleepFor(const Context& ctx, const Clock& clock, Clock::duration d);

// Resumes once `ctx` has ended.
Task<bool> UntilDone(const Context& ctx);

// Ticker::Wait's schedule, waited for without a thread: false, at once or
// while waiting, when `ctx` has ended (then no tick is consumed).
Task<bool> NextTick(const Context& ctx, Ticker& ticker);

namespace internal_wait {

// The executor of the task that awaits it.
struct CurrentExecutor {
  Executor* ex = nullptr;
  bool await_ready() noexcept { return false; }
  template <typename P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    ex = h.promise().executor;
    return false;
  }
  Executor* await_resume() noexcept { return ex; }
};

// The end of a task started beside the awaiting one, and who waits for it.
struct Joint {
  std::mutex mu;
  bool ended = false;
  std::function<void()> resume;
  void End() {
    std::function<void()> r;
    {
      std::lock_guard l(mu);
      ended = true;
      r = std::move(resume);
    }
    if (r) r();
  }
};

}  // namespace internal_wait

// Runs `a` and `b` side by side on the awaiting task's executor and gives
// both values once both have ended (what either threw is rethrown then,
// `b`'s first). Neither is cancelled by the other: tasks that must end
// together share a context that the first to fail cancels.
template <typename A, typename B>
Task<std::pair<A, B>> Both(Task<A> a, Task<B> b) {
  Executor* ex = co_await internal_wait::CurrentExecutor{};
  auto joint = std::make_shared<internal_wait::Joint>();
  a.Start(*ex, [joint] { joint->End(); });
  std::optional<B> second;
  std::exception_ptr thrown;
  try {
    second.emplace(co_await std::move(b));
  } catch (...) {
    thrown = std::current_exception();
  }
  // `a` runs on its frame until it ended: waited for even when `b` threw.
  co_await Suspend([&joint](std::function<void()> resume) {
    std::unique_lock l(joint->mu);
    if (!joint->ended) {
      joint->resume = std::move(resume);
      return;
    }
    l.unlock();
    resume();
  });
  if (thrown) std::rethrow_exception(thrown);
  A first = a.Result();
  co_return std::pair<A, B>(std::move(first), std::move(*second));
}

}  // namespace platform::thread

#endif  // PLATFORM_THREAD_WAIT_H_
