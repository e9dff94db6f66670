/*
 * Builds the settings of a runnable as a list of small functions. Each With function captures its
 * value and returns an Option that writes one field of Options once it is applied, so nothing
 * changes until New in runnable.cc runs the list over a default Options. The list is applied in
 * order, so a later option for the same field wins.
 */
#include "agent/pkg/updater-agent/runnable/options.h"

namespace agent::pkg::updater_agent::runnable {

Option WithBackoffPolicy(platform::backoff::StepPolicy policy) {
  return [policy](Options& o) { o.backoff_policy = policy; };
}
Option WithWatcher(std::shared_ptr<runnable::Watcher> watcher) {
  // The captured value is copied into the options, not moved out, so one Option can be applied
  // more than once.
  return [watcher = std::move(watcher)](Options& o) { o.watcher = watcher; };
}
Option WithEventRecorder(std::shared_ptr<runnable::EventRecorder> recorder) {
  return [recorder = std::move(recorder)](Options& o) { o.event_recorder = recorder; };
}
Option WithFireImmediately(bool fire) {
  return [fire](Options& o) { o.fire_immediately = fire; };
}
Option WithInterval(std::chrono::nanoseconds interval) {
  return [interval](Options& o) { o.interval = interval; };
}
Option WithIntervalJitter(double jitter) {
  return [jitter](Options& o) { o.interval_jitter = jitter; };
}
Option WithLogger(platform::log_::Logger logger) {
  return [logger = std::move(logger)](Options& o) { o.logger = logger; };
}
Option WithDetachCtx(platform::Context ctx) {
  return [ctx = std::move(ctx)](Options& o) { o.detach_ctx = ctx; };
}
Option WithClock(std::shared_ptr<platform::Clock> clock) {
  return [clock = std::move(clock)](Options& o) { o.clock = clock; };
}
Option WithUniform(platform::backoff::UniformSource uniform) {
  return [uniform = std::move(uniform)](Options& o) { o.uniform = uniform; };
}

std::vector<Option> HandlerOptions(platform::Context detach_ctx,
                                   std::shared_ptr<runnable::EventRecorder> recorder,
                                   platform::log_::Logger log, const std::vector<Option>& extra) {
  std::vector<Option> opts = {
      WithBackoffPolicy(kHandlerBackoff),
      WithInterval(std::chrono::hours(8)),
      WithFireImmediately(true),
      WithDetachCtx(std::move(detach_ctx)),
      WithEventRecorder(std::move(recorder)),
      WithLogger(std::move(log)),
  };
  // The extras go last so that they override the defaults above: a WithInterval of 5 minutes in
  // `extra` replaces the 8 hours.
  opts.insert(opts.end(), extra.begin(), extra.end());
  return opts;
}

}  // namespace agent::pkg::updater_agent::runnable
