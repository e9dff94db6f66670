#ifndef AGENT_PKG_UPDATER_AGENT_RUNNABLE_OPTIONS_H_
#define AGENT_PKG_UPDATER_AGENT_RUNNABLE_OPTIONS_H_

// The settings of an updater runnable: when it handles, how a failed pass
// is retried, where failure events go and what stops it. The defaults
// handle once an hour with one try per pass.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "agent/pkg/updater-agent/runnable/watcher.h"
#include "extensions/pkg/kubernetes/event/recorder.h"
#include "platform/backoff/backoff.h"
#include "platform/context/clock.h"
#include "platform/context/context.h"
#include "platform/log/logger.h"

namespace agent::pkg::updater_agent::runnable {

// The retry series of the handlers that keep the cluster's objects current:
// 2 s growing by a quarter, a tenth of jitter, 50 tries, capped at 10 hours.
inline constexpr platform::backoff::StepPolicy kHandlerBackoff{.initial = std::chrono::seconds(2),
                                                               .factor = 1.25,
                                                               .jitter = 0.1,
                                                               .steps = 50,
                                                               .cap = std::chrono::hours(10)};

// Where failure events go: the event recorder over the manager's.
using EventRecorder = extensions::pkg::kubernetes::event::Recorder;

struct Options {
  // The retry series of one handling pass: one try by default.
  platform::backoff::StepPolicy backoff_policy;
  // An extra trigger; none by default.
  std::shared_ptr<SignalChannel> channel;
  // When it ends the loop stops; never by default.
  platform::Context detach_ctx = platform::Context::Background();
  // None: no events are recorded.
  std::shared_ptr<runnable::EventRecorder> event_recorder;
  bool fire_immediately = false;
  std::chrono::nanoseconds interval = std::chrono::hours(1);
  // Random extension of each period, as a fraction of the interval.
  double interval_jitter = 0;
  platform::log_::Logger logger;
  bool need_leader_election = true;
  std::shared_ptr<runnable::Watcher> watcher;
  // Timers and sleeps.
  std::shared_ptr<platform::Clock> clock = platform::RealClock();
  // The draws of the jitters.
  platform::backoff::UniformSource uniform = platform::backoff::Uniform;
};

using Option = std::function<void(Options&)>;

Option WithBackoffPolicy(platform::backoff::StepPolicy policy);
Option WithWatcher(std::shared_ptr<runnable::Watcher> watcher);
Option WithEventRecorder(std::shared_ptr<runnable::EventRecorder> recorder);
Option WithFireImmediately(bool fire);
Option WithInterval(std::chrono::nanoseconds interval);
Option WithIntervalJitter(double jitter);
Option WithLogger(platform::log_::Logger logger);
Option WithDetachCtx(platform::Context ctx);
// Tests: the clock of the timers and sleeps.
Option WithClock(std::shared_ptr<platform::Clock> clock);
// Tests: the draws of the jitters.
Option WithUniform(platform::backoff::UniformSource uniform);

// The options of the handlers that keep the cluster's objects current: the
// handler back-off, a pass at start and every 8 hours until `detach_ctx`
// ends, failure events to `recorder`, logs to `log`; then `extra`.
std::vector<Option> HandlerOptions(platform::Context detach_ctx,
                                   std::shared_ptr<runnable::EventRecorder> recorder,
                                   platform::log_::Logger log, const std::vector<Option>& extra);

}  // namespace agent::pkg::updater_agent::runnable

#endif  // AGENT_PKG_UPDATER_AGENT_RUNNABLE_OPTIONS_H_
