#ifndef PLATFORM_BACKOFF_JITTER_H_
#define PLATFORM_BACKOFF_JITTER_H_

// Random variation of periods and waits, so that many agents (or many
// watches of one) do not act in lock-step.
//
//   Duration resync = backoff::Spread(interval, 0.1);  // interval ± 10 %
//   Duration wait = backoff::Jitter(delay, 0.3);       // delay + up to 30 %
//
// Code whose tests fix the draws takes a UniformSource (Uniform by default)
// and passes its draw to Jitter.

#include "platform/backoff/backoff.h"

namespace platform::backoff {

// Uniform and UniformSource, the draws, are declared in backoff.h.

// `d` extended by a uniform share of up to `factor` of it.
Duration Jitter(Duration d, double factor);

// `d` extended by `draw` (from [0, 1)) times `factor` of it.
Duration Jitter(Duration d, double factor, double draw);

// `d` varied uniformly by up to `spread` of it either way.
Duration Spread(Duration d, double spread);

}  // namespace platform::backoff

#endif  // PLATFORM_BACKOFF_JITTER_H_
