#include "agent/pkg/updater-agent/runnable/watcher.h"

#include "agent/pkg/log/log.h"
#include "platform/kube/list_watch.h"

namespace agent::pkg::updater_agent::runnable {

using platform::Status;

Watcher::Watcher(std::shared_ptr<WatcherFactory> factory, OnWatchEvent on_event,
                 std::shared_ptr<platform::Clock> clock, Duration open_timeout,
                 platform::backoff::UniformSource uniform)
    : ch_(std::make_shared<SignalChannel>(1)),
      factory_(std::move(factory)),
      on_watch_event_(std::move(on_event)),
      clock_(std::move(clock)),
      open_timeout_(open_timeout),
      uniform_(std::move(uniform)) {}

std::shared_ptr<Watcher> NewWatcher(std::shared_ptr<WatcherFactory> factory, OnWatchEvent on_event,
                                    std::shared_ptr<platform::Clock> clock, Duration open_timeout,
                                    platform::backoff::UniformSource uniform) {
  return std::make_shared<Watcher>(std::move(factory), std::move(on_event), std::move(clock),
                                   open_timeout, std::move(uniform));
}

namespace {

// Hands each event to the watcher's callback and its asks to the signal
// channel; stopped by the callback.
class CallbackStore : public platform::kube::ListWatchStore {
 public:
  CallbackStore(const platform::Context& ctx, const OnWatchEvent& on_event, SignalChannel& ch)
      : ctx_(ctx), on_event_(on_event), ch_(ch) {}
  bool Watched(platform::kube::WatchEvent& event) override {
    if (on_event_(ctx_, event, stop_)) ch_.TrySend(Signal{});
    return true;
  }
  bool Stopped() override { return stopped_; }

 private:
  const platform::Context& ctx_;
  const OnWatchEvent& on_event_;
  SignalChannel& ch_;
  bool stopped_ = false;
  const std::function<void()> stop_ = [this] { stopped_ = true; };
};

// Says at error level what ended a watch badly (an ERROR event, a broken
// stream), as operators of the runnables look for it; the loop decides what
// follows.
class ErrorLoggingWatch : public platform::kube::WatchStream {
 public:
  ErrorLoggingWatch(const platform::Context& ctx, std::unique_ptr<platform::kube::WatchStream> w)
      : ctx_(ctx), w_(std::move(w)) {}
  platform::Result<std::optional<platform::kube::WatchEvent>> Next() override {
    auto next = w_->Next();
    if (!next.ok()) {
      if (!ctx_.Done()) {
        log_::FromContext(ctx_).WithError(next.status()).Error("error received through watcher");
      }
    } else if (next->has_value() && (*next)->type == platform::kube::kWatchError) {
      log_::FromContext(ctx_).Error("error received through watcher");
    }
    return next;
  }
  void Stop() override { w_->Stop(); }

 private:
  platform::Context ctx_;
  std::unique_ptr<platform::kube::WatchStream> w_;
};

}  // namespace

Status Watcher::Run(const platform::Context& ctx) {
  CallbackStore store(ctx, on_watch_event_, *ch_);
  platform::kube::ListWatchSource source;
  source.watch = [factory = factory_](const platform::Context& c,
                                      const platform::kube::ListOptions&)
      -> platform::Result<std::unique_ptr<platform::kube::WatchStream>> {
    auto w = factory->Watch(c);
    if (!w.ok()) return w.status();
    return std::unique_ptr<platform::kube::WatchStream>(
        std::make_unique<ErrorLoggingWatch>(c, std::move(*w)));
  };
  platform::kube::ListWatchOptions o;
  o.name = factory_->Name();
  o.log = log_::FromContext(ctx);
  o.wait_log = "error creating watcher, retry after ";
  // A watch that cannot be opened is opened again after the delay; a
  // failed one is watched again.
  o.watch_failures = platform::kube::WatchFailurePolicy::kWatchAgain;
  o.relist = platform::kube::RelistPolicy::kAfterBackoff;
  o.watch_open_timeout = open_timeout_;
  // A watch that ends having delivered nothing fails however long it
  // lasted, and from the second failed watch in a row on (an ERROR event,
  // a broken stream, an empty watch) each waits the delay: a server or
  // proxy that ends every watch at once is not asked again at once, for
  // ever.
  o.short_watch = std::chrono::steady_clock::duration::max();
  o.failed_watches_at_once = 1;
  // One delay, the same every time, plus its jitter.
  o.backoff = {.initial_interval = kRetryDelay,
               .multiplier = 1.0,
               .max_interval = kRetryDelay,
               .randomization = 0};
  o.backoff_jitter = kRetryJitter;
  o.backoff_uniform = uniform_;
  o.clock = clock_;
  platform::kube::ListWatch(std::move(source), &store, std::move(o)).Run(ctx);
  return Status();
}

DynamicWatcherFactory::DynamicWatcherFactory(std::shared_ptr<platform::kube::Client> client,
                                             platform::kube::GroupVersionResource gvr,
                                             std::string ns,
                                             platform::kube::ListOptions list_options)
    : client_(std::move(client)),
      gvr_(std::move(gvr)),
      namespace_(std::move(ns)),
      list_options_(std::move(list_options)) {}

std::string DynamicWatcherFactory::Name() const { return gvr_.String(); }

platform::Result<std::unique_ptr<platform::kube::WatchStream>> DynamicWatcherFactory::Watch(
    const platform::Context& ctx) {
  platform::kube::ListOptions opts = list_options_;
  return client_->Watch(ctx, gvr_, namespace_, opts);
}

platform::Result<std::shared_ptr<DynamicWatcherFactory>> NewDynamicWatcherFactory(
    const platform::kube::ClientConfig& config, const platform::kube::GroupVersionResource& gvr,
    const std::string& ns, const platform::kube::ListOptions& list_options) {
  auto client = platform::kube::NewClient(config);
  if (!client.ok()) return Status::Wrap("error creating dynamic client: ", client.status());
  return std::make_shared<DynamicWatcherFactory>(*client, gvr, ns, list_options);
}

}  // namespace agent::pkg::updater_agent::runnable
