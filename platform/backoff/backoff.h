#ifndef PLATFORM_BACKOFF_BACKOFF_H_
#define PLATFORM_BACKOFF_BACKOFF_H_

// Back-off: the parameters of a policy, one run of it (the waits between
// the attempts of a retried operation) and the retry loop over it. Two
// kinds of policy: an exponential one (Policy: waits randomized either way,
// capped, bounded by retries or time) and a step series (StepPolicy: each
// wait grown from the last, lengthened only by its jitter, ended by its
// cap). Each user sets its own production parameters; time is injectable
// (a platform::Clock, the process's steady clock by default).
//
//   constexpr backoff::Policy kDial{.initial_interval = 500ms, .max_interval = 15s};
//   backoff::BackOff b(kDial);
//   Status st = backoff::Retry(ctx, b, [&] { return Dial(ctx); });

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <variant>

#include "platform/context/context.h"
#include "platform/status/status.h"

namespace platform::backoff {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// The parameters of an exponential back-off.
struct Policy {
  // The first nominal wait.
  Duration initial_interval = std::chrono::milliseconds(500);
  // Each nominal wait is the previous one times this.
  double multiplier = 1.5;
  // Cap of a nominal wait; Duration::max() for none.
  Duration max_interval = std::chrono::seconds(60);
  // A run gives up when the time since its start plus the next wait would
  // pass this; zero for no bound.
  Duration max_elapsed = Duration::zero();
  // A run gives up after this many waits; negative for no bound.
  int max_retries = -1;
  // Each wait is drawn uniformly from [1 - r, 1 + r] times its nominal
  // value; zero for exact waits.
  double randomization = 0.25;

  // The nominal wait before retry `n` (0 for the first): initial_interval
  // times multiplier^n, capped at max_interval (never overflows).
  Duration Interval(int n) const;
};

// A series of waits that grow step by step: up to `steps` attempts; after
// each failed one but the last the run waits the current delay (extended by
// up to `jitter` of it, never shortened) and the delay grows by `factor`,
// each step truncated to whole nanoseconds. A grown delay above `cap` makes
// the wait just given the series' last: no attempt follows it.
struct StepPolicy {
  // The first delay.
  Duration initial{0};
  // Each delay is the previous one times this; zero keeps it.
  double factor = 0;
  // Each wait is its delay extended by a uniform share of up to this of it.
  double jitter = 0;
  // Attempts of a run; none when not positive.
  int steps = 1;
  // Zero: no cap.
  Duration cap{0};
};

// A uniform draw from [0, 1) of the calling thread's generator.
double Uniform();

// Where draws from [0, 1) come from: Uniform, or a fixed value in tests.
using UniformSource = std::function<double()>;

// One run of a policy. Not thread-safe.
class BackOff {
 public:
  explicit BackOff(Policy p, std::shared_ptr<Clock> clock = RealClock());
  // A run of a step series; its jitter draws come from `uniform`.
  explicit BackOff(StepPolicy p, std::shared_ptr<Clock> clock = RealClock(),
                   UniformSource uniform = Uniform);
  // Starts over: the next wait is the first one, the elapsed time zero.
  void Reset();
  // The wait before the next attempt, or nullopt when the run gives up.
  std::optional<Duration> Next();
  // True once no attempt is left: Next gave up, the last wait given was
  // the series' last, or a step series has no steps.
  bool Exhausted() const { return exhausted_; }
  Clock& clock() const { return *clock_; }

 private:
  std::optional<Duration> NextExponential(const Policy& p);
  std::optional<Duration> NextStep(const StepPolicy& p);

  std::variant<Policy, StepPolicy> p_;
  std::shared_ptr<Clock> clock_;
  UniformSource uniform_;
  bool exhausted_ = false;
  // Exponential: the waits given and when the run began.
  int retries_ = 0;
  TimePoint start_;
  std::mt19937_64 rng_;
  // Step series: the next delay and the attempts left.
  Duration delay_{0};
  int steps_left_ = 0;
};

// Makes a fresh run for each retry loop.
using Factory = std::function<std::unique_ptr<BackOff>()>;

// A factory of runs of `p` on `clock`.
Factory NewFactory(Policy p, std::shared_ptr<Clock> clock = RealClock());

// Runs `op` at once and again after each wait of `b` (reset first) until it
// succeeds, the run is exhausted or `ctx` ends; returns the last error of
// `op` (OK on success).
Status Retry(const Context& ctx, BackOff& b, const std::function<Status()>& op);

}  // namespace platform::backoff

#endif  // PLATFORM_BACKOFF_BACKOFF_H_
