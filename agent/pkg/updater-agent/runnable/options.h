#ifndef AGENT_PKG_UPDATER_AGENT_RUNNABLE_OPTIONS_H_
#define AGENT_PKG_UPDATER_AGENT_RUNNABLE_OPTIONS_H_

// The settings of an updater runnable: when it handles, how a failed pass
// is retried, where failure events go and what stops it. The defaults
// handle once an hour with one try per pass.

#include <chrono>
#include <functional>
#include <memory>

#include "agent/pkg/updater-agent/runnable/clock.h"
#include "agent/pkg/updater-agent/runnable/watcher.h"
#include "extensions/pkg/kubernetes/event/recorder.h"
#include "platform/context/context.h"
#include "platform/log/logger.h"

namespace agent::pkg::updater_agent::runnable {

// The retry series of one handling pass: up to Steps tries; after each
// failed try but the last the pass sleeps the current delay (extended by up
// to Jitter of it) and the delay grows by Factor. A grown delay above Cap
// makes the sleep just taken the series' last.
struct Backoff {
  std::chrono::nanoseconds Duration{0};
  double Factor = 0;
  double Jitter = 0;
  int Steps = 1;
  // Zero: no cap.
  std::chrono::nanoseconds Cap{0};
};

// The retry series of the handlers that keep the cluster's objects current:
// 2 s growing by a quarter, a tenth of jitter, 50 tries, capped at 10 hours.
inline constexpr Backoff kHandlerBackoff{std::chrono::seconds(2), 1.25, 0.1, 50,
                                         std::chrono::hours(10)};

// Where failure events go: the event recorder over the manager's.
using EventRecorder = extensions::pkg::kubernetes::event::Recorder;

struct Options {
  runnable::Backoff BackoffPolicy;
  // An extra trigger; none by default.
  std::shared_ptr<SignalChannel> Channel;
  // When it ends the loop stops; never by default.
  platform::Context DetachCtx = platform::Context::Background();
  // None: no events are recorded.
  std::shared_ptr<runnable::EventRecorder> EventRecorder;
  bool FireImmediately = false;
  std::chrono::nanoseconds Interval = std::chrono::hours(1);
  // Random extension of each period, as a fraction of Interval.
  double IntervalJitter = 0;
  platform::log_::Logger Logger;
  bool NeedLeaderElection = true;
  std::shared_ptr<runnable::Watcher> Watcher;
  // Timers, sleeps and jitters.
  std::shared_ptr<runnable::Clock> Clock = RealClock();
};

using Option = std::function<void(Options&)>;

Option WithBackoffPolicy(Backoff policy);
Option WithWatcher(std::shared_ptr<runnable::Watcher> watcher);
Option WithEventRecorder(std::shared_ptr<runnable::EventRecorder> recorder);
Option WithFireImmediately(bool fire);
Option WithInterval(std::chrono::nanoseconds interval);
Option WithIntervalJitter(double jitter);
Option WithLogger(platform::log_::Logger logger);
Option WithDetachCtx(platform::Context ctx);
// Tests: the clock of the timers, sleeps and jitters.
Option WithClock(std::shared_ptr<runnable::Clock> clock);

}  // namespace agent::pkg::updater_agent::runnable

#endif  // AGENT_PKG_UPDATER_AGENT_RUNNABLE_OPTIONS_H_
