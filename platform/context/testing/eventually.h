#ifndef PLATFORM_CONTEXT_TESTING_EVENTUALLY_H_
#define PLATFORM_CONTEXT_TESTING_EVENTUALLY_H_

// Bounded polling for tests: a condition that never holds fails the test
// after `limit` instead of hanging it.

#include <chrono>
#include <functional>
#include <thread>

namespace platform::testing {

// Polls `cond` every millisecond until it holds or `limit` has passed; the
// condition's last answer.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace platform::testing

#endif  // PLATFORM_CONTEXT_TESTING_EVENTUALLY_H_
