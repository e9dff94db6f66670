#ifndef AGENT_PKG_RECOVERY_RECOVERY_H_
#define AGENT_PKG_RECOVERY_RECOVERY_H_

// The sub-agents' boundary where a thrown exception becomes an error
// value: platform::CatchAll (platform/status/catch.h) with the text
// "panic: <value>", and the report of a throw that has no error to become.
//
//   Status err = recovery::CatchPanic([&] { return handler->Handle(ctx); });
//
// A thrown platform::Status comes back as itself; anything else thrown
// inside (a std::exception, a thrown text) becomes the error
// "panic: <value>". Only the thread that runs the body is covered.

#include <utility>

#include "platform/status/catch.h"
#include "platform/status/status.h"

namespace agent::pkg::recovery {

namespace internal {
// How a throw reads: "panic: <value>".
inline constexpr platform::ThrowTexts kPanic{.prefix = "panic: ",
                                             .unknown_error = "panic: unknown panic value"};
// Writes "PANIC: <value>\n<stack>\n" to standard error for the exception in
// flight.
void ReportCurrentException();
}  // namespace internal

// Runs `body` and turns anything it throws into the error result. `body`
// may return nothing (result: Status), a Status, a platform::Result<T> or a
// plain T (result: platform::Result<T>); a normal return passes through.
template <typename F>
auto CatchPanic(F&& body) {
  return platform::CatchAll(internal::kPanic, std::forward<F>(body));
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
