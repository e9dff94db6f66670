#ifndef AGENT_PKG_EVENT_STREAM_BACKOFF_H_
#define AGENT_PKG_EVENT_STREAM_BACKOFF_H_

// Exponential back-off and the retry loop of the event stream.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "platform/context/context.h"
#include "platform/status/status.h"

namespace agent::pkg::event::stream {

using Duration = std::chrono::steady_clock::duration;

struct BackOffPolicy {
  Duration initial_interval = std::chrono::milliseconds(500);
  double multiplier = 1.5;
  // Each wait is drawn from [1 - r, 1 + r] times its nominal value.
  double randomization = 0.25;
  Duration max_interval = std::chrono::seconds(60);
  // Zero: no bound.
  Duration max_elapsed = Duration::zero();
  // Negative: no bound.
  int max_retries = -1;
};

class BackOff {
 public:
  explicit BackOff(BackOffPolicy p);
  // Starts over: the next wait is the initial one, the elapsed time zero.
  void Reset();
  // The wait before the next attempt, or nullopt when the policy gives up.
  std::optional<Duration> Next();

 private:
  BackOffPolicy p_;
  Duration current_;
  int retries_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::mt19937_64 rng_;
};

using BackOffFactory = std::function<std::unique_ptr<BackOff>()>;

// A factory of policies with the given maximum interval, maximum elapsed time
// and maximum retries, 500 ms first and 1.5 times more each time.
BackOffFactory ExponentialFactory(Duration max_interval, Duration max_elapsed, int max_retries);

// Runs `op` at once and again after each wait of `b` (restarted first) until
// it succeeds, the policy gives up or `ctx` ends; returns the last error of
// `op` (OK on success).
platform::Status Retry(const platform::Context& ctx, BackOff& b,
                       const std::function<platform::Status()>& op);

}  // namespace agent::pkg::event::stream

#endif  // AGENT_PKG_EVENT_STREAM_BACKOFF_H_
