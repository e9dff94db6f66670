#include "agent/pkg/updater-agent/runnable/runnable.h"

#include <cctype>
#include <optional>

#include "agent/pkg/log/log.h"
#include "agent/pkg/recovery/recovery.h"
#include "agent/pkg/updater-agent/controller/constants/constants.h"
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

Duration Scale(Duration d, double f) {
  return Duration(static_cast<Duration::rep>(static_cast<double>(d.count()) * f));
}

}  // namespace

std::string PascalCase(std::string_view name) {
  std::string out;
  bool word_start = true;
  for (char c : name) {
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
    : Name(std::move(name)),
      Options(std::move(opts)),
      Handler(std::move(handler)),
      pascalName_(PascalCase(Name)) {}

std::shared_ptr<Runnable> New(std::string name, std::shared_ptr<Handler> handler,
                              const std::vector<Option>& opts) {
  Options o;
  for (const auto& opt : opts) opt(o);
  o.Logger = o.Logger.WithField("component", name);
  return std::make_shared<Runnable>(std::move(name), std::move(handler), std::move(o));
}

Status Runnable::Handle(const Context& ctx) { return Handler->Handle(ctx); }

Status Runnable::Start(const Context& ctx) {
  auto* starter = dynamic_cast<runnable::Starter*>(Handler.get());
  if (!Options.Watcher && !starter && !Options.Channel) {
    return start(log_::NewContext(ctx, Options.Logger));
  }
  platform::thread::Group group(ctx);
  auto loop = platform::WithCancel(log_::NewContext(group.context(), Options.Logger));
  const Context loop_ctx = loop.first;
  const platform::CancelFunc cancel = loop.second;
  if (Options.Watcher) {
    group.Go([&, w = Options.Watcher] { return w->Run(loop_ctx); });
  }
  if (starter) {
    group.Go([&] { return starter->Start(loop_ctx); });
  }
  if (Options.Watcher && Options.Channel) {
    // The loop waits on one channel: the extra trigger joins the watcher's.
    group.Go([&] {
      while (Options.Channel->Receive(loop_ctx)) Options.Watcher->Notify()->TrySend(Signal{});
      return Status();
    });
  }
  group.Go([&] {
    Status s = start(loop_ctx);
    cancel();
    return s;
  });
  return group.Wait();
}

Status Runnable::start(const Context& ctx) {
  const auto& log = Options.Logger;
  if (Options.FireImmediately) {
    if (Status err = handle(ctx); !err.ok()) {
      log.WithError(err).Error("error handling immediately on start");
    }
  }
  std::shared_ptr<SignalChannel> triggers =
      Options.Watcher ? Options.Watcher->Notify() : Options.Channel;
  // Ends with ctx or the detach context, whichever comes first.
  auto [wait_ctx, stop_waiting] = platform::WithCancel(ctx);
  auto on_detach = Options.DetachCtx.OnDone(stop_waiting);
  while (true) {
    Duration d = Options.Interval;
    if (Options.IntervalJitter > 0) {
      d += Scale(d, Options.Clock->Random() * Options.IntervalJitter);
    }
    auto [timer, stop_timer] = Options.Clock->Timer(wait_ctx, d);
    std::optional<Signal> signal;
    if (triggers) {
      signal = triggers->Receive(timer);
    } else {
      timer.Wait();
    }
    stop_timer();
    if (!signal) {
      if (ctx.Done()) {
        log.Infof("runnable %s stopped as context is done", Name.c_str());
        return Status();
      }
      if (Options.DetachCtx.Done()) {
        log.Infof("runnable %s stopped as detach context is done", Name.c_str());
        return Status();
      }
    }
    handle(ctx);
  }
}

bool Runnable::tryOnce(const Context& ctx) {
  const auto& log = Options.Logger;
  const bool ctx_done = ctx.Done();
  const bool detach_done = Options.DetachCtx.Done();
  if (ctx_done && (!detach_done || Options.Clock->Random() < 0.5)) {
    log.Info("backoff stopped as context is done");
    return true;
  }
  if (detach_done) {
    log.Info("backoff stopped as parent context is done");
    return true;
  }
  Status err = recovery::CatchPanic([&] { return Handler->Handle(ctx); });
  if (err.ok()) {
    log.Info("handled successfully");
    return true;
  }
  log.WithError(err).Error("error handling");
  RecordEvent(Context::Background(), platform::manager::kEventTypeWarning, pascalName_ + "Failed",
              "error handling, error: %v", {err.message()});
  return false;
}

Status Runnable::handleWithBackOff(const Context& ctx) {
  const Backoff& p = Options.BackoffPolicy;
  Duration delay = p.Duration;
  int steps = p.Steps;
  while (steps > 0) {
    if (tryOnce(ctx)) return Status();
    if (steps == 1) break;
    Duration sleep = delay;
    if (p.Jitter > 0) sleep += Scale(delay, Options.Clock->Random() * p.Jitter);
    --steps;
    Duration next = p.Factor != 0 ? Scale(delay, p.Factor) : delay;
    if (p.Cap > Duration::zero() && next > p.Cap) {
      next = p.Cap;
      steps = 0;
    }
    // Ends early with the manager's context, so a stopping process is not
    // held for hours; the next try then ends the series quietly.
    Options.Clock->Sleep(ctx, sleep);
    delay = next;
  }
  return Status::Error(kTimedOut);
}

Status Runnable::handle(const Context& ctx) {
  Status err = handleWithBackOff(ctx);
  if (err.ok()) return err;
  Options.Logger.WithError(err).Error("error handling after repeated retries with backoff");
  RecordEvent(Context::Background(), platform::manager::kEventTypeWarning,
              pascalName_ + "WithBackOffFailed",
              "error handling after repeated retries with backoff, error: %v", {err.message()});
  return Status::Wrap("error handling after repeated retries with backoff, ", err);
}

Status Runnable::RecordEvent(const Context& ctx, const std::string& event_type,
                             const std::string& reason, const std::string& message_format,
                             const std::vector<std::string>& args) {
  if (!Options.EventRecorder) return Status();
  auto ns = platform::kube::GetPodNamespace();
  if (!ns.ok()) {
    Options.Logger.WithError(ns.status()).Error("failed to get pod namespace");
    return Status::Wrap("failed to get pod namespace, ", ns.status());
  }
  // The recorder reads the object first; a hung API server must not hold
  // the pass.
  auto [bounded, cancel] = platform::WithTimeout(ctx, kEventReadTimeout);
  Options.EventRecorder->EventWithGVKf(bounded, {*ns, kPackageInstallName},
                                       controller::constants::PackageInstallGVK(), event_type,
                                       reason, message_format, args);
  cancel();
  return Status();
}

}  // namespace agent::pkg::updater_agent::runnable
