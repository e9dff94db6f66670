#ifndef PLATFORM_MANAGER_RATE_LIMITER_H_
#define PLATFORM_MANAGER_RATE_LIMITER_H_

// How long a failed work item waits before it is processed again.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/backoff/backoff.h"
#include "platform/context/clock.h"
#include "platform/ratelimit/token_bucket.h"

namespace platform::manager {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // The delay before `item` may be processed again; counts a failure.
  virtual Clock::duration When(const std::string& item) = 0;
  // Clears the failure history of `item`.
  virtual void Forget(const std::string& item) = 0;
  // Failures counted for `item` since it was last forgotten.
  virtual int NumRequeues(const std::string& item) = 0;
};

// base * 2^failures, capped at `max`.
class ItemExponentialFailureRateLimiter : public RateLimiter {
 public:
  ItemExponentialFailureRateLimiter(Clock::duration base, Clock::duration max)
      : policy_{
            .initial_interval = base, .multiplier = 2.0, .max_interval = max, .randomization = 0} {}
  Clock::duration When(const std::string& item) override;
  void Forget(const std::string& item) override;
  int NumRequeues(const std::string& item) override;

 private:
  std::mutex mu_;
  std::map<std::string, int> failures_;
  // Without jitter or limit: only the nominal intervals are used.
  backoff::Policy policy_;
};

// A token bucket shared by all items: `qps` tokens a second, at most `burst`
// saved up. Each call reserves one token, possibly in the future.
class BucketRateLimiter : public RateLimiter {
 public:
  BucketRateLimiter(double qps, int burst, std::shared_ptr<Clock> clock = RealClock());
  Clock::duration When(const std::string& item) override;
  void Forget(const std::string&) override {}
  int NumRequeues(const std::string&) override { return 0; }

 private:
  std::shared_ptr<Clock> clock_;
  ratelimit::TokenBucket bucket_;
};

// The longest delay of its limiters.
class MaxOfRateLimiter : public RateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter>> limiters)
      : limiters_(std::move(limiters)) {}
  Clock::duration When(const std::string& item) override;
  void Forget(const std::string& item) override;
  int NumRequeues(const std::string& item) override;

 private:
  std::vector<std::unique_ptr<RateLimiter>> limiters_;
};

// Per-item back-off from 5 ms to 1000 s combined with 10 per second, burst 100.
std::unique_ptr<RateLimiter> DefaultControllerRateLimiter(
    std::shared_ptr<Clock> clock = RealClock());

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_RATE_LIMITER_H_
