#include "platform/kube/rate_limiter.h"

#include <algorithm>

namespace platform::kube {

RateLimiter::RateLimiter(double qps, int burst)
    : qps_(qps), burst_(std::max(1, burst)), tokens_(burst_), last_(Clock::now()) {}

Status RateLimiter::Wait(const Context& ctx) {
  if (qps_ <= 0) return ctx.Err();
  Clock::time_point at;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto now = Clock::now();
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
    last_ = now;
    // Take the token now, possibly going negative: the debt is the wait.
    tokens_ -= 1;
    if (tokens_ >= 0) return ctx.Err();
    at = now + std::chrono::duration_cast<Clock::duration>(
                   std::chrono::duration<double>(-tokens_ / qps_));
  }
  if (ctx.WaitUntil(at)) {
    std::lock_guard<std::mutex> l(mu_);
    tokens_ += 1;
    return ctx.Err();
  }
  return Status();
}

}  // namespace platform::kube
