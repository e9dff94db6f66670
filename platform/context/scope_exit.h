#ifndef PLATFORM_CONTEXT_SCOPE_EXIT_H_
#define PLATFORM_CONTEXT_SCOPE_EXIT_H_

// Runs a function when a scope ends, on every way out (each return, a
// throw), for the one-off clean-up that has no owning object of its own:
//   platform::ScopeExit log_exit([&] { log.Info("Exiting the routine"); });

#include <functional>
#include <utility>

namespace platform {

class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

}  // namespace platform

#endif  // PLATFORM_CONTEXT_SCOPE_EXIT_H_
