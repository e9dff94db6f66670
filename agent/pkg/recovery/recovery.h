#ifndef AGENT_PKG_RECOVERY_RECOVERY_H_
#define AGENT_PKG_RECOVERY_RECOVERY_H_

// The boundary where a thrown exception becomes an error value. Errors in
// this code base are values (platform::Status, platform::Result); what is
// thrown all the same (by a library, a std::vector::at, a bad_alloc) is
// caught once, where a unit of work is run, instead of ending the process:
//
//   Status err = recovery::CatchPanic([&] { return handler->Handle(ctx); });
//
// A thrown platform::Status comes back as itself; anything else thrown
// inside (a std::exception, a thrown text) becomes the error
// "panic: <value>". Only the thread that runs the body is covered.

#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/status/status.h"

namespace agent::pkg::recovery {

namespace internal {
// The error for the exception in flight: a thrown Status itself, else
// "panic: <value>".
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

// Runs `body` and turns anything it throws into the error result. `body`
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

// Runs `body`; anything it throws is written to standard error as
// "PANIC: <value>" with the stack, and swallowed.
template <typename F>
void CatchPanicAndReport(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (...) {
    internal::ReportCurrentException();
  }
}

// Makes an error-returning function exception-safe: what it throws becomes
// its returned error.
template <typename F>
auto Wrap(F f) {
  return [f = std::move(f)](auto&&... args) -> platform::Status {
    return CatchPanic(
        [&]() -> platform::Status { return f(std::forward<decltype(args)>(args)...); });
  };
}

}  // namespace agent::pkg::recovery

#endif  // AGENT_PKG_RECOVERY_RECOVERY_H_
