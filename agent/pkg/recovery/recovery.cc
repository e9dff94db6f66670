/*
 * Prints the exception being handled, with a stack trace, to standard error.
 */
#include "agent/pkg/recovery/recovery.h"

#include <execinfo.h>

#include <cstdio>
#include <memory>
#include <string>

namespace agent::pkg::recovery {
namespace {

std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // One malloc'ed block holds all the strings, so one free suffices; if it is null, each frame
  // prints as "?".
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols.get()[i] : "?";
    out += "\n";
  }
  return out;
}

}  // namespace

namespace internal {

// Call only from a catch block; the frames below it, down to the throw, are already unwound.
void ReportCurrentException() {
  const std::string text = platform::CurrentExceptionText().value_or("unknown panic value");
  const std::string stack = CurrentStack();
  std::fprintf(stderr, "PANIC: %s\n%s\n", text.c_str(), stack.c_str());
  std::fflush(stderr);
}

}  // namespace internal
}  // namespace agent::pkg::recovery
