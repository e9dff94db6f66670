#ifndef PLATFORM_KUBE_RATE_LIMITER_H_
#define PLATFORM_KUBE_RATE_LIMITER_H_

// A token bucket that spaces the requests of one client: `qps` tokens a
// second, at most `burst` saved up.

#include <chrono>
#include <mutex>

#include "platform/context/context.h"
#include "platform/status/status.h"

namespace platform::kube {

class RateLimiter {
 public:
  RateLimiter(double qps, int burst);
  // Waits for a token; the context's end stops the wait with its error (the
  // token is given back).
  Status Wait(const Context& ctx);

 private:
  double qps_;
  double burst_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_RATE_LIMITER_H_
