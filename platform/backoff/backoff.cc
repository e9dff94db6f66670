#include "platform/backoff/backoff.h"

#include <cmath>

namespace platform::backoff {
namespace {

// A fresh seed for each back-off. The system's random device is read once
// per thread: opening it for every back-off (one per send of a stream)
// cost more than the send.
uint64_t Seed() {
  thread_local std::mt19937_64 seeds(std::random_device{}());
  return seeds();
}

}  // namespace

Duration Policy::Interval(int n) const {
  const double nominal =
      static_cast<double>(initial_interval.count()) * std::pow(multiplier, n < 0 ? 0 : n);
  // Compared in floating point: the product may exceed every integer.
  if (!(nominal < static_cast<double>(max_interval.count()))) return max_interval;
  return Duration(static_cast<Duration::rep>(nominal));
}

BackOff::BackOff(Policy p, std::shared_ptr<Clock> clock)
    : p_(p), clock_(std::move(clock)), rng_(Seed()) {
  Reset();
}

void BackOff::Reset() {
  retries_ = 0;
  start_ = clock_->Now();
}

std::optional<Duration> BackOff::Next() {
  if (p_.max_retries >= 0 && retries_ >= p_.max_retries) return std::nullopt;
  Duration wait = p_.Interval(retries_);
  if (p_.randomization > 0) {
    std::uniform_real_distribution<double> dist(1 - p_.randomization, 1 + p_.randomization);
    const double drawn = static_cast<double>(wait.count()) * dist(rng_);
    wait = drawn >= static_cast<double>(Duration::max().count())
               ? Duration::max()
               : Duration(static_cast<Duration::rep>(drawn));
  }
  if (p_.max_elapsed > Duration::zero() && clock_->Now() - start_ > p_.max_elapsed - wait) {
    return std::nullopt;
  }
  ++retries_;
  return wait;
}

Factory NewFactory(Policy p, std::shared_ptr<Clock> clock) {
  return [p, clock = std::move(clock)] { return std::make_unique<BackOff>(p, clock); };
}

Status Retry(const Context& ctx, BackOff& b, const std::function<Status()>& op) {
  b.Reset();
  while (true) {
    Status err = op();
    if (err.ok()) return err;
    std::optional<Duration> wait = b.Next();
    if (!wait || b.clock().Sleep(ctx, *wait)) return err;
  }
}

}  // namespace platform::backoff
