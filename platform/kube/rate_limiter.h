#ifndef PLATFORM_KUBE_RATE_LIMITER_H_
#define PLATFORM_KUBE_RATE_LIMITER_H_

// A token bucket that spaces the requests of one client: `qps` tokens a
// second, at most `burst` saved up.

#include <memory>

#include "platform/context/clock.h"
#include "platform/context/context.h"
#include "platform/ratelimit/token_bucket.h"
#include "platform/status/status.h"

namespace platform::kube {

class RateLimiter {
 public:
  // No limit when `qps` is not positive; a burst below one is one.
  RateLimiter(double qps, int burst, std::shared_ptr<Clock> clock = RealClock());
  // Waits for a token; the context's end stops the wait with its error (the
  // token is given back).
  Status Wait(const Context& ctx);
  // Takes a token when one is saved up now; false, taking none, when the
  // next one is not due yet. Always true without a limit.
  bool TryAccept();

 private:
  std::shared_ptr<Clock> clock_;
  double qps_;
  ratelimit::TokenBucket bucket_;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_RATE_LIMITER_H_
