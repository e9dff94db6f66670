/*
 * Drives a handler on a timer and on triggers, with retries. Start runs Loop, alone or beside the
 * watcher and the handler's own starter; Loop waits for a tick or a signal and calls Pass, which
 * retries TryOnce through HandleWithBackOff until a try succeeds, a context ends or the series
 * runs out. Failed tries and failed passes are logged and recorded as events, and neither ends the
 * loop. Two contexts stop it: the one given to Start and the detach context in the options.
 */
#include "agent/pkg/updater-agent/runnable/runnable.h"

#include <cctype>
#include <optional>

#include "agent/pkg/log/log.h"
#include "agent/pkg/recovery/recovery.h"
#include "agent/pkg/updater-agent/controller/constants/constants.h"
#include "platform/backoff/jitter.h"
#include "platform/kube/pod_namespace.h"
#include "platform/manager/recorder.h"
#include "platform/thread/group.h"

namespace agent::pkg::updater_agent::runnable {

using platform::Context;
using platform::Status;

namespace {

// The name of the object the failure events are recorded on.
constexpr char kPackageInstallName[] = "ruv-agent";
constexpr auto kEventReadTimeout = std::chrono::seconds(10);

}  // namespace

// Makes the prefix of the event reasons. Characters other than letters and digits are dropped and
// start a new word, and the rest of a word is lowered: "featureflag-refresh-handler" becomes
// "FeatureflagRefreshHandler".
std::string PascalCase(std::string_view name) {
  std::string out;
  bool word_start = true;
  for (char c : name) {
    // The cctype functions are undefined for negative values, which a plain char may hold.
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u)) {
      word_start = true;
      continue;
    }
    out.push_back(static_cast<char>(word_start ? std::toupper(u) : std::tolower(u)));
    word_start = false;
  }
  return out;
}

Runnable::Runnable(std::string name, std::shared_ptr<runnable::Handler> handler,
                   runnable::Options opts)
    : name_(std::move(name)),
      options_(std::move(opts)),
      handler_(std::move(handler)),
      pascal_name_(PascalCase(name_)) {}

std::shared_ptr<Runnable> New(std::string name, std::shared_ptr<Handler> handler,
                              const std::vector<Option>& opts) {
  Options o;
  for (const auto& opt : opts) opt(o);
  // Set after the options have run, since one of them may replace the logger, and before `name` is
  // moved away.
  o.logger = o.logger.WithField("component", name);
  return std::make_shared<Runnable>(std::move(name), std::move(handler), std::move(o));
}

// A single direct call: no retries, no panic guard and no events, unlike the passes of the loop.
Status Runnable::Handle(const Context& ctx) { return handler_->Handle(ctx); }

Status Runnable::Start(const Context& ctx) {
  // A handler may also implement Starter; it then runs beside the loop for as long as the loop
  // does.
  auto* starter = dynamic_cast<runnable::Starter*>(handler_.get());
  if (!options_.watcher && !starter && !options_.channel) {
    return Loop(log_::NewContext(ctx, options_.logger));
  }
  platform::thread::Group group(ctx);
  auto loop = platform::WithCancel(log_::NewContext(group.context(), options_.logger));
  const Context loop_ctx = loop.first;
  const platform::CancelFunc cancel = loop.second;
  if (options_.watcher) {
    group.Go([&, w = options_.watcher] { return w->Run(loop_ctx); });
  }
  if (starter) {
    group.Go([&] { return starter->Start(loop_ctx); });
  }
  if (options_.watcher && options_.channel) {
    // The loop waits on one channel: the extra trigger joins the watcher's.
    group.Go([&] {
      while (options_.channel->Receive(loop_ctx)) options_.watcher->Notify()->TrySend(Signal{});
      return Status();
    });
  }
  group.Go([&] {
    Status s = Loop(loop_ctx);
    // A detach ends only the loop. The other members watch loop_ctx, so without this cancel they
    // would keep running and Wait would not return.
    cancel();
    return s;
  });
  return group.Wait();
}

Status Runnable::Loop(const Context& ctx) {
  const auto& log = options_.logger;
  if (options_.fire_immediately) {
    if (Status err = Pass(ctx); !err.ok()) {
      log.WithError(err).Error("error handling immediately on start");
    }
  }
  std::shared_ptr<SignalChannel> triggers =
      options_.watcher ? options_.watcher->Notify() : options_.channel;
  // Ends with ctx or the detach context, whichever comes first.
  auto [wait_ctx, stop_waiting] = platform::WithCancel(ctx);
  auto on_detach = options_.detach_ctx.OnDone(stop_waiting);
  while (true) {
    Duration d = options_.interval;
    if (options_.interval_jitter > 0) {
      // Drawn anew for each round. With an interval of 1 hour and a jitter of 0.1 the period lies
      // between 60 and 66 minutes.
      d = platform::backoff::Jitter(d, options_.interval_jitter, options_.uniform());
    }
    auto [timer, stop_timer] = options_.clock->Timer(wait_ctx, d);
    std::optional<Signal> signal;
    if (triggers) {
      // The timer is itself a context that ends after `d` or with wait_ctx, so an empty result
      // means a tick or a stop; the checks below tell which. If a signal arrives together with a
      // stop, Pass still runs, but TryOnce sees the ended context and leaves the handler alone.
      signal = triggers->Receive(timer);
    } else {
      timer.Wait();
    }
    stop_timer();
    if (!signal) {
      if (ctx.Done()) {
        log.Infof("runnable %s stopped as context is done", name_.c_str());
        return Status();
      }
      if (options_.detach_ctx.Done()) {
        log.Infof("runnable %s stopped as detach context is done", name_.c_str());
        return Status();
      }
    }
    Pass(ctx).IgnoreError();  // logged and recorded; the next tick tries again
  }
}

// True ends the series, either because the handler succeeded or because a context is done; false
// asks for another try.
bool Runnable::TryOnce(const Context& ctx) {
  const auto& log = options_.logger;
  const bool ctx_done = ctx.Done();
  const bool detach_done = options_.detach_ctx.Done();
  // When both contexts are done, a draw picks which one is logged; the result is the same.
  if (ctx_done && (!detach_done || options_.uniform() < 0.5)) {
    log.Info("backoff stopped as context is done");
    return true;
  }
  if (detach_done) {
    log.Info("backoff stopped as parent context is done");
    return true;
  }
  // A panic in the handler becomes an error here and is retried like any other failure.
  Status err = recovery::CatchPanic([&] { return handler_->Handle(ctx); });
  if (err.ok()) {
    log.Info("handled successfully");
    return true;
  }
  log.WithError(err).Error("error handling");
  // RecordEvent logs its own failure.
  RecordEvent(Context::Background(), platform::manager::kEventTypeWarning, pascal_name_ + "Failed",
              "error handling, error: %v", {err.message()})
      .IgnoreError();
  return false;
}

// Each pass starts a new series, so the waits begin again at the initial one. With kHandlerBackoff
// they are 2 s, 2.5 s, 3.125 s and so on, before jitter.
Status Runnable::HandleWithBackOff(const Context& ctx) {
  // The draws go through the options' source, which the tries share.
  platform::backoff::BackOff series(options_.backoff_policy, options_.clock,
                                    [this] { return options_.uniform(); });
  while (!series.Exhausted()) {
    if (TryOnce(ctx)) return Status();
    std::optional<Duration> wait = series.Next();
    if (!wait) break;
    // Ends early with the manager's context, so a stopping process is not
    // held for hours; the next try then ends the series quietly.
    options_.clock->Sleep(ctx, *wait);
  }
  // The error of each try was logged by TryOnce, so the caller learns only that the series ran
  // out.
  return Status::Error(kTimedOut);
}

// A series ended by a stopping context counts as success, so a shutdown records no failure event
// here.
Status Runnable::Pass(const Context& ctx) {
  Status err = HandleWithBackOff(ctx);
  if (err.ok()) return err;
  options_.logger.WithError(err).Error("error handling after repeated retries with backoff");
  // RecordEvent logs its own failure.
  RecordEvent(Context::Background(), platform::manager::kEventTypeWarning,
              pascal_name_ + "WithBackOffFailed",
              "error handling after repeated retries with backoff, error: %v", {err.message()})
      .IgnoreError();
  return Status::Wrap("error handling after repeated retries with backoff, ", err);
}

// Without a recorder this does nothing and succeeds. The event goes on the package install in the
// pod's own namespace, so an unknown namespace is the one case that returns an error.
Status Runnable::RecordEvent(const Context& ctx, const std::string& event_type,
                             const std::string& reason, const std::string& message_format,
                             const std::vector<std::string>& args) {
  if (!options_.event_recorder) return Status();
  auto ns = platform::kube::GetPodNamespace();
  if (!ns.ok()) {
    options_.logger.WithError(ns.status()).Error("failed to get pod namespace");
    return Status::Wrap("failed to get pod namespace, ", ns.status());
  }
  // The recorder reads the object first; a hung API server must not hold
  // the pass.
  auto [bounded, cancel] = platform::WithTimeout(ctx, kEventReadTimeout);
  options_.event_recorder->EventWithGVKf(bounded, {*ns, kPackageInstallName},
                                         controller::constants::PackageInstallGVK(), event_type,
                                         reason, message_format, args);
  cancel();
  return Status();
}

}  // namespace agent::pkg::updater_agent::runnable
