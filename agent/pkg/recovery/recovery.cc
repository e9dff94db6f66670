#include "agent/pkg/recovery/recovery.h"

#include <execinfo.h>

#include <cstdio>
#include <memory>

namespace agent::pkg::recovery {
namespace {

std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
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
namespace {

// The thrown value's text and the stack to show with it.
std::pair<std::string, std::string> Describe(std::exception_ptr e, platform::Status* as_error) {
  try {
    std::rethrow_exception(e);
  } catch (const platform::Status& err) {
    if (as_error) *as_error = err;
    return {err.message(), CurrentStack()};
  } catch (const std::exception& x) {
    return {x.what(), CurrentStack()};
  } catch (const std::string& s) {
    return {s, CurrentStack()};
  } catch (const char* s) {
    return {s ? s : "<nil>", CurrentStack()};
  } catch (...) {
    return {"unknown panic value", CurrentStack()};
  }
}

}  // namespace

platform::Status ErrorFromCurrentException() {
  platform::Status err;
  auto [text, stack] = Describe(std::current_exception(), &err);
  if (!err.ok()) return err;
  return platform::Status::Error("panic: " + text);
}

void ReportCurrentException() {
  auto [text, stack] = Describe(std::current_exception(), nullptr);
  std::fprintf(stderr, "PANIC: %s\n%s\n", text.c_str(), stack.c_str());
  std::fflush(stderr);
}

}  // namespace internal
}  // namespace agent::pkg::recovery
