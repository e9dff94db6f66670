#include "agent/pkg/updater-agent/runnable/options.h"

namespace agent::pkg::updater_agent::runnable {

Option WithBackoffPolicy(Backoff policy) {
  return [policy](Options& o) { o.BackoffPolicy = policy; };
}
Option WithWatcher(std::shared_ptr<runnable::Watcher> watcher) {
  return [watcher = std::move(watcher)](Options& o) { o.Watcher = watcher; };
}
Option WithEventRecorder(std::shared_ptr<runnable::EventRecorder> recorder) {
  return [recorder = std::move(recorder)](Options& o) { o.EventRecorder = recorder; };
}
Option WithFireImmediately(bool fire) {
  return [fire](Options& o) { o.FireImmediately = fire; };
}
Option WithInterval(std::chrono::nanoseconds interval) {
  return [interval](Options& o) { o.Interval = interval; };
}
Option WithIntervalJitter(double jitter) {
  return [jitter](Options& o) { o.IntervalJitter = jitter; };
}
Option WithLogger(platform::log_::Logger logger) {
  return [logger = std::move(logger)](Options& o) { o.Logger = logger; };
}
Option WithDetachCtx(platform::Context ctx) {
  return [ctx = std::move(ctx)](Options& o) { o.DetachCtx = ctx; };
}
Option WithClock(std::shared_ptr<runnable::Clock> clock) {
  return [clock = std::move(clock)](Options& o) { o.Clock = clock; };
}

}  // namespace agent::pkg::updater_agent::runnable
