/*
 * Computes the waits between attempts and runs an operation until it succeeds or the waits run
 * out. A BackOff holds one of two policies: one derives each wait from the retry count, the other
 * carries its current delay from step to step. Once a policy gives no wait, that result sticks
 * until Reset.
 */
#include "platform/backoff/backoff.h"

#include <cmath>
#include <type_traits>

#include "platform/backoff/jitter.h"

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

// With an initial interval of 100, a multiplier of 2 and a maximum of 500, n = 2 gives 400 and n =
// 3 gives 500 rather than 800. A negative n counts as 0.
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

BackOff::BackOff(StepPolicy p, std::shared_ptr<Clock> clock, UniformSource uniform)
    : p_(p), clock_(std::move(clock)), uniform_(std::move(uniform)) {
  Reset();
}

void BackOff::Reset() {
  retries_ = 0;
  start_ = clock_->Now();
  exhausted_ = false;
  if (const auto* s = std::get_if<StepPolicy>(&p_)) {
    delay_ = s->initial;
    steps_left_ = s->steps;
    exhausted_ = steps_left_ <= 0;
  }
}

std::optional<Duration> BackOff::Next() {
  if (exhausted_) return std::nullopt;
  std::optional<Duration> wait = std::visit(
      [this](const auto& p) {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Policy>) {
          return NextExponential(p);
        } else {
          return NextStep(p);
        }
      },
      p_);
  if (!wait) exhausted_ = true;
  return wait;
}

std::optional<Duration> BackOff::NextExponential(const Policy& p) {
  if (p.max_retries >= 0 && retries_ >= p.max_retries) return std::nullopt;
  Duration wait = p.Interval(retries_);
  if (p.randomization > 0) {
    std::uniform_real_distribution<double> dist(1 - p.randomization, 1 + p.randomization);
    // The spread is applied after the maximum, so a wait may exceed max_interval: 500 with a
    // randomization of 0.5 is drawn between 250 and 750.
    const double drawn = static_cast<double>(wait.count()) * dist(rng_);
    wait = drawn >= static_cast<double>(Duration::max().count())
               ? Duration::max()
               : Duration(static_cast<Duration::rep>(drawn));
  }
  // Written as a subtraction because elapsed time plus a huge wait could overflow. With a limit of
  // 10 and 6 elapsed, a wait of 4 is allowed and one of 5 ends the back-off.
  if (p.max_elapsed > Duration::zero() && clock_->Now() - start_ > p.max_elapsed - wait) {
    return std::nullopt;
  }
  ++retries_;
  return wait;
}

// The steps count attempts, not waits: without jitter or cap, 3 steps, an initial delay of 10 and
// a factor of 2 give 10, 20, then nothing.
std::optional<Duration> BackOff::NextStep(const StepPolicy& p) {
  // The attempt just made was the last one.
  if (steps_left_ <= 1) return std::nullopt;
  const Duration wait = p.jitter > 0 ? Jitter(delay_, p.jitter, uniform_()) : delay_;
  --steps_left_;
  // Growth starts from the delay before jitter, so jitter does not build up; a factor of 0 keeps
  // the delay constant.
  Duration next = delay_;
  if (p.factor != 0) {
    next = Duration(static_cast<Duration::rep>(static_cast<double>(delay_.count()) * p.factor));
  }
  if (p.cap > Duration::zero() && next > p.cap) {
    next = p.cap;
    // The current wait is still returned, but the following Next gives nothing.
    exhausted_ = true;
  }
  delay_ = next;
  return wait;
}

Factory NewFactory(Policy p, std::shared_ptr<Clock> clock) {
  // Back-offs made by one factory share the clock but count their retries separately.
  return [p, clock = std::move(clock)] { return std::make_unique<BackOff>(p, clock); };
}

// Runs op at least once, and on failure returns op's own last error, even when the sleep ends the
// loop.
Status Retry(const Context& ctx, BackOff& b, const std::function<Status()>& op) {
  b.Reset();
  while (true) {
    Status err = op();
    if (err.ok()) return err;
    std::optional<Duration> wait = b.Next();
    if (!wait || b.clock().Sleep(ctx, *wait) || b.Exhausted()) return err;
  }
}

}  // namespace platform::backoff
