#ifndef PLATFORM_CONTEXT_TICKER_H_
#define PLATFORM_CONTEXT_TICKER_H_

// The one periodic schedule of the agent: a tick every interval of a clock,
// from the ticker's start. A tick is never made up: when the work between
// two ticks took longer than the interval, the next tick is at once and the
// schedule goes on from there (next = max(next + interval, now)), so a slow
// pass is followed by one more pass, not by a burst.
//
//   platform::Ticker ticker(platform::RealClock(), interval);
//   while (ticker.Wait(ctx)) Poll(ctx);   // first pass after one interval
//
//   do Poll(ctx); while (ticker.Wait(ctx));   // first pass at once

#include <memory>

#include "platform/context/clock.h"
#include "platform/context/context.h"

namespace platform {

class Ticker {
 public:
  // Starts the schedule now, by `clock`. A non-positive interval ticks at
  // every Wait.
  Ticker(std::shared_ptr<Clock> clock, Clock::duration interval);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick; false, at once or while waiting, when `ctx`
  // has ended (then no tick is consumed).
  bool Wait(const Context& ctx);

  // The parts of Wait, for waits of another kind (a task's,
  // platform/thread/wait.h): the tick due after `now` (at once when the
  // last pass overran), and taking it once waited for.
  Clock::time_point Next(Clock::time_point now) const;
  void Passed(Clock::time_point tick) { last_ = tick; }
  const Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<Clock> clock_;
  Clock::duration interval_;
  // The last tick (the start before the first).
  Clock::time_point last_;
};

}  // namespace platform

#endif  // PLATFORM_CONTEXT_TICKER_H_
