/*
 * Scales durations by uniform draws, taken from a per-thread generator or passed in.
 */
#include "platform/backoff/jitter.h"

#include <random>

namespace platform::backoff {

double Uniform() {
  // Seeded once per thread, so draws need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

Duration Jitter(Duration d, double factor) { return Jitter(d, factor, Uniform()); }

Duration Jitter(Duration d, double factor, double draw) {
  return d + std::chrono::duration_cast<Duration>(d * (factor * draw));
}

Duration Spread(Duration d, double spread) {
  // Maps [0, 1) to [-1, 1): a draw of 0.5 leaves d unchanged.
  return std::chrono::duration_cast<Duration>(d * (1 + spread * (2 * Uniform() - 1)));
}

}  // namespace platform::backoff
