#ifndef PLATFORM_STATUS_CATCH_H_
#define PLATFORM_STATUS_CATCH_H_

// The boundary where a thrown exception becomes an error value. Errors are
// values here; what is thrown all the same (by a library, a
// std::vector::at, a bad_alloc) is caught where a unit of work is run (a
// thread of a group, a reconcile, a list-and-watch cycle, a runnable)
// instead of ending the process. Each boundary names its own text:
//
//   Status s = CatchAll("reflector cycle aborted: ", [&] { return Cycle(ctx); });
//
// A thrown Status comes back as itself; a std::exception, a thrown
// std::string or C string reads as its text between the prefix and the
// suffix; anything else as `unknown_error`. Only the thread that runs the
// body is covered.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/status/status.h"

namespace platform {

// How a throw reads as an error.
struct ThrowTexts {
  // Before the thrown value's text.
  std::string_view prefix = {};
  // After it.
  std::string_view suffix = {};
  // The whole error of a throw without a text (neither an exception nor a
  // string); empty: the prefix, "unknown exception" and the suffix.
  std::string_view unknown_error = {};
};

// The text of the exception in flight; call only inside a catch block. A
// std::exception's what(), a thrown std::string, a C string ("<nil>" when
// null) or a thrown Status's message; nullopt for anything else.
std::optional<std::string> CurrentExceptionText();

// The error of the exception in flight, read with `texts`; call only
// inside a catch block.
Status ErrorFromCurrentException(const ThrowTexts& texts);

namespace internal {
template <typename R>
struct CaughtOutcome {
  using type = Result<R>;
};
template <>
struct CaughtOutcome<void> {
  using type = Status;
};
template <>
struct CaughtOutcome<Status> {
  using type = Status;
};
template <typename T>
struct CaughtOutcome<Result<T>> {
  using type = Result<T>;
};
}  // namespace internal

// Runs `body` and turns anything it throws into the error result. `body`
// may return nothing (result: Status), a Status, a Result<T> or a plain T
// (result: Result<T>); a normal return passes through.
template <typename F>
auto CatchAll(const ThrowTexts& texts, F&& body) ->
    typename internal::CaughtOutcome<std::invoke_result_t<F>>::type {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(body)();
      return Status();
    } else {
      return std::forward<F>(body)();
    }
  } catch (...) {
    return ErrorFromCurrentException(texts);
  }
}

// As above, the error reading `prefix` and the thrown text.
template <typename F>
auto CatchAll(std::string_view prefix, F&& body) {
  return CatchAll(ThrowTexts{.prefix = prefix}, std::forward<F>(body));
}

}  // namespace platform

#endif  // PLATFORM_STATUS_CATCH_H_
