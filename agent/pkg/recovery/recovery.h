#ifndef AGENT_PKG_RECOVERY_RECOVERY_H_
#define AGENT_PKG_RECOVERY_RECOVERY_H_

// Construction code written as a chain of steps that each give a value or
// fail. A failing step raises (Must throws PanicError with its error); one
// catcher around the whole function turns whatever was raised back into the
// function's error result, so the caller sees "<step message>: <cause>".
//
//   platform::Result<Server> NewServer(...) {
//     return CatchPanic([&] {
//       auto listener = ToResult(Listen(addr)).WithMessage("could not listen").Must();
//       auto handler = ToResult(NewHandler()).WithMessage("could not build handler").Must();
//       return Server(std::move(listener), std::move(handler));
//     });
//   }
//
// A raised platform::Status comes back as itself; anything else raised
// inside (a std::exception, a thrown text) becomes the error
// "panic: <value>" instead of ending the process. Only the thread that
// runs the body is covered.

#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/status/status.h"

namespace agent::pkg::recovery {

// What Must raises: the held error, with the stack where it was raised.
class PanicError : public std::exception {
 public:
  explicit PanicError(platform::Status err);
  const char* what() const noexcept override { return err_.message().c_str(); }
  const platform::Status& error() const { return err_; }
  // The raising thread's stack, one frame per line.
  const std::string& stack() const { return stack_; }

 private:
  platform::Status err_;
  std::string stack_;
};

// A step's value with its error (unlike platform::Result, it holds both: the
// value is what the step gave even when it failed).
template <typename T>
class StepResult {
 public:
  StepResult(T value, platform::Status err) : value_(std::move(value)), err_(std::move(err)) {}

  // Puts `message`, a colon and a blank in front of a held error (the old
  // error stays its cause); no change without an error or with an empty
  // message.
  StepResult& WithMessage(std::string_view message) & {
    if (!err_.ok() && !message.empty()) {
      err_ = platform::Status::Wrap(std::string(message) + ": ", err_);
    }
    return *this;
  }
  StepResult&& WithMessage(std::string_view message) && { return std::move(WithMessage(message)); }

  // The value, or raises PanicError with the held error.
  T Must() && {
    if (!err_.ok()) throw PanicError(err_);
    return std::move(value_);
  }
  T Must() & {
    if (!err_.ok()) throw PanicError(err_);
    return value_;
  }

  const platform::Status& err() const { return err_; }

 private:
  T value_;
  platform::Status err_;
};

// The value of a step without one.
using Empty = std::monostate;

template <typename T>
StepResult<T> ToResult(T value, platform::Status err) {
  return StepResult<T>(std::move(value), std::move(err));
}
template <typename T>
StepResult<T> ToResult(platform::Result<T> r) {
  if (r.ok()) return StepResult<T>(std::move(r).value(), platform::Status());
  return StepResult<T>(T{}, r.status());
}
inline StepResult<Empty> ToResult(platform::Status err) {
  return StepResult<Empty>(Empty{}, std::move(err));
}

namespace internal {
// The error for the exception in flight: a PanicError's or a raised
// Status's own error, else "panic: <value>".
platform::Status ErrorFromCurrentException();
// Writes "PANIC: <value>\n<stack>\n" to standard error for the exception in
// flight.
void ReportCurrentException();

template <typename R>
struct Outcome {
  using type = platform::Result<R>;
};
template <>
struct Outcome<void> {
  using type = platform::Status;
};
template <>
struct Outcome<platform::Status> {
  using type = platform::Status;
};
template <typename T>
struct Outcome<platform::Result<T>> {
  using type = platform::Result<T>;
};
}  // namespace internal

// Runs `body` and turns anything it raises into the error result. `body`
// may return nothing (result: Status), a Status, a platform::Result<T> or a
// plain T (result: platform::Result<T>); a normal return passes through.
template <typename F>
auto CatchPanic(F&& body) -> typename internal::Outcome<std::invoke_result_t<F>>::type {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(body)();
      return platform::Status();
    } else {
      return std::forward<F>(body)();
    }
  } catch (...) {
    return internal::ErrorFromCurrentException();
  }
}

// Runs `body`; anything it raises is written to standard error as
// "PANIC: <value>" with the stack, and swallowed.
template <typename F>
void CatchPanicAndReport(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    internal::ReportCurrentException();
  }
}

// Makes an error-returning function panic-safe: what it raises becomes its
// returned error.
template <typename F>
auto Wrap(F f) {
  return [f = std::move(f)](auto&&... args) -> platform::Status {
    return CatchPanic(
        [&]() -> platform::Status { return f(std::forward<decltype(args)>(args)...); });
  };
}

}  // namespace agent::pkg::recovery

#endif  // AGENT_PKG_RECOVERY_RECOVERY_H_
