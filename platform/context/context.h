#ifndef PLATFORM_CONTEXT_CONTEXT_H_
#define PLATFORM_CONTEXT_CONTEXT_H_

// Cancellation tokens with deadlines and request-scoped values, the way call
// contexts flow through the agent: a parent's end ends every child, a
// deadline ends a context by itself, and blocked work can wait on the end or
// register a callback that interrupts it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/context/clock.h"
#include "platform/context/scope_exit.h"
#include "platform/status/status.h"

namespace platform {

// The error of a context ended by its cancel function: "context canceled".
const Status& Canceled();
// The error of a context ended by its deadline: "context deadline exceeded".
const Status& DeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

namespace internal_context {
struct CancelState;
struct ValueNode;
}  // namespace internal_context

// Unregisters an OnDone callback when destroyed (the callback may already
// have run).
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<internal_context::CancelState> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::weak_ptr<internal_context::CancelState> state_;
  uint64_t id_ = 0;
};

// A copyable handle; copies share the same cancellation and values.
class Context {
 public:
  // The root context: never ends, holds no values. One for the process, so
  // that asking for it copies nothing.
  static const Context& Background();

  // True once the context has ended (cancelled or past its deadline).
  bool Done() const;
  // OK while live, else Canceled() or DeadlineExceeded().
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `d` passes; true when it ended.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<Clock::duration>(d));
  }
  bool WaitUntil(Clock::time_point t) const;

  // Runs `f` once when the context ends, on the thread that ends it (at once,
  // on this thread, when it has already ended). `f` must not block.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> f) const;

  // A context with the same cancellation that also holds `value` under `key`.
  // Keys are addresses of objects private to the package that owns the value.
  Context WithValue(const void* key, std::shared_ptr<const void> value) const;
  // The value stored under `key` nearest to this context, or nullptr.
  std::shared_ptr<const void> Value(const void* key) const;
  template <typename T>
  std::shared_ptr<const T> ValueAs(const void* key) const {
    return std::static_pointer_cast<const T>(Value(key));
  }

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  Context(std::shared_ptr<internal_context::CancelState> c,
          std::shared_ptr<const internal_context::ValueNode> v)
      : cancel_(std::move(c)), values_(std::move(v)) {}
  std::shared_ptr<internal_context::CancelState> cancel_;
  std::shared_ptr<const internal_context::ValueNode> values_;
};

// A child context ended by the returned function or by the parent's end.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or earlier, with its parent).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
template <typename Rep, typename Period>
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::duration<Rep, Period> d) {
  return WithDeadline(
      parent, std::chrono::steady_clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

// Calls a context's cancel function when the scope ends, on every way out:
//   auto [ctx, cancel] = WithTimeout(parent, 5s);
//   CancelOnExit cancel_at_exit(cancel);
// The scope guard under the name that says what it guards.
using CancelOnExit = ScopeExit;

}  // namespace platform

#endif  // PLATFORM_CONTEXT_CONTEXT_H_
