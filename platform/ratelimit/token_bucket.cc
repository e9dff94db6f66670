#include "platform/ratelimit/token_bucket.h"

#include <algorithm>

namespace platform::ratelimit {

TokenBucket::TokenBucket(double qps, double burst, Clock::time_point now)
    : qps_(qps), burst_(burst), tokens_(burst), last_(now) {}

Clock::duration TokenBucket::Take(Clock::time_point now) {
  std::lock_guard<std::mutex> l(mu_);
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
  tokens_ -= 1;
  if (tokens_ >= 0) return Clock::duration::zero();
  // The reservation is honoured when the debt has been paid back.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(-tokens_ / qps_));
}

void TokenBucket::Give() {
  std::lock_guard<std::mutex> l(mu_);
  tokens_ += 1;
}

}  // namespace platform::ratelimit
