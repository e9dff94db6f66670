/*
 * Paces requests by taking a token from the bucket first and then either sleeping off the wait
 * that Take reports or, in TryAccept, refusing.
 */
#include "platform/kube/rate_limiter.h"

#include <algorithm>

namespace platform::kube {

RateLimiter::RateLimiter(double qps, int burst, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), qps_(qps), bucket_(qps, std::max(1, burst), clock_->Now()) {}

Status RateLimiter::Wait(const Context& ctx) {
  if (qps_ <= 0) return ctx.Err();
  // Take the token now, possibly in debt: the debt is the wait.
  Clock::duration wait = bucket_.Take(clock_->Now());
  if (wait == Clock::duration::zero()) return ctx.Err();
  if (clock_->Sleep(ctx, wait)) {
    bucket_.Give();
    return ctx.Err();
  }
  return Status();
}

bool RateLimiter::TryAccept() {
  if (qps_ <= 0) return true;
  if (bucket_.Take(clock_->Now()) == Clock::duration::zero()) return true;
  // Take has already counted the token, so a refusal must return it, or later callers would wait
  // for a request that was not made.
  bucket_.Give();
  return false;
}

}  // namespace platform::kube
