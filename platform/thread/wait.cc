/*
 * Turns callback waits on a clock or a context into suspensions of the awaiting task, with
 * NextTick built on SleepFor.
 */
#include "platform/thread/wait.h"

namespace platform::thread {

Task<bool> SleepFor(const Context& ctx, const Clock& clock, Clock::duration d) {
  std::function<void()> give_up;
  co_await Suspend(
      [&](std::function<void()> resume) { give_up = clock.AfterFunc(ctx, d, std::move(resume)); });
  // Suspend's gate holds the task until the arming has returned, so give_up is already assigned
  // here even when the callback came at once.
  give_up();
  co_return ctx.Done();
}

Task<bool> UntilDone(const Context& ctx) {
  DoneRegistration registration;
  co_await Suspend(
      [&](std::function<void()> resume) { registration = ctx.OnDone(std::move(resume)); });
  co_return true;
}

Task<bool> NextTick(const Context& ctx, Ticker& ticker) {
  const Clock& clock = ticker.clock();
  const Clock::time_point now = clock.Now();
  const Clock::time_point next = ticker.Next(now);
  // A tick due now or overdue skips the sleep, but an ended context still refuses it before Passed
  // consumes it.
  if (next > now ? co_await SleepFor(ctx, clock, next - now) : ctx.Done()) co_return false;
  ticker.Passed(next);
  co_return true;
}

}  // namespace platform::thread
