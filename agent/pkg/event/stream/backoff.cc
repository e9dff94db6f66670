/*
 * Draws growing, jittered waits and reruns an operation until it succeeds or the waits end. Retry
 * resets the BackOff it is given and then alternates between the operation and Next, so one
 * BackOff serves one run at a time.
 */
#include "agent/pkg/event/stream/backoff.h"

#include <algorithm>

namespace agent::pkg::event::stream {

BackOff::BackOff(BackOffPolicy p) : p_(p), rng_(std::random_device{}()) { Reset(); }

void BackOff::Reset() {
  current_ = p_.initial_interval;
  retries_ = 0;
  start_ = std::chrono::steady_clock::now();
}

std::optional<Duration> BackOff::Next() {
  if (p_.max_retries >= 0 && retries_ >= p_.max_retries) return std::nullopt;
  std::uniform_real_distribution<double> dist(1 - p_.randomization, 1 + p_.randomization);
  const Duration wait = std::chrono::duration_cast<Duration>(current_ * dist(rng_));
  // The coming wait counts too: under a 100 ms bound, a drawn wait of 400 ms gives up now instead
  // of sleeping first.
  if (p_.max_elapsed > Duration::zero() &&
      std::chrono::steady_clock::now() - start_ + wait > p_.max_elapsed) {
    return std::nullopt;
  }
  ++retries_;
  // Caps the nominal interval, not the drawn wait: at a 60 s cap, 0.25 jitter can still give 75 s.
  current_ =
      std::min(p_.max_interval, std::chrono::duration_cast<Duration>(current_ * p_.multiplier));
  return wait;
}

BackOffFactory ExponentialFactory(Duration max_interval, Duration max_elapsed, int max_retries) {
  return [=] {
    BackOffPolicy p;
    p.max_interval = max_interval;
    p.max_elapsed = max_elapsed;
    p.max_retries = max_retries;
    return std::make_unique<BackOff>(p);
  };
}

platform::Status Retry(const platform::Context& ctx, BackOff& b,
                       const std::function<platform::Status()>& op) {
  b.Reset();
  while (true) {
    platform::Status err = op();
    if (err.ok()) return err;
    std::optional<Duration> wait = b.Next();
    if (!wait || ctx.WaitFor(*wait)) return err;
  }
}

}  // namespace agent::pkg::event::stream
