#include "agent/pkg/updater-agent/runnable/watcher.h"

#include <atomic>
#include <mutex>

#include "agent/pkg/log/log.h"
#include "platform/duration/duration.h"
#include "platform/kube/short_watch.h"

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

bool Watcher::RetrySleep(const platform::Context& ctx, const Status& err) {
  const Duration d = platform::backoff::Jitter(kRetryDelay, kRetryJitter, uniform_());
  log_::FromContext(ctx).WithError(err).Warnf("error creating watcher, retry after %s",
                                              platform::duration::FormatDuration(d).c_str());
  return clock_->Sleep(ctx, d);
}

platform::Result<std::unique_ptr<platform::kube::WatchStream>> Watcher::Open(
    const platform::Context& ctx, const platform::Context& watch_ctx,
    const platform::CancelFunc& cancel_watch) {
  // An API server that takes the request and never answers would hold the
  // watcher for good: the wait for the answer's head is bounded.
  struct Guard {
    std::mutex mu;
    bool opened = false;
    bool timed_out = false;
  };
  auto guard = std::make_shared<Guard>();
  auto [timer, stop_timer] = clock_->Timer(ctx, open_timeout_);
  auto reg = timer.OnDone([guard, ctx, cancel = cancel_watch] {
    std::lock_guard<std::mutex> lock(guard->mu);
    if (guard->opened || ctx.Done()) return;
    guard->timed_out = true;
    cancel();
  });
  auto stream = factory_->Watch(watch_ctx);
  {
    std::lock_guard<std::mutex> lock(guard->mu);
    guard->opened = true;
    if (guard->timed_out) {
      return Status::Error("watch request not answered within " +
                           platform::duration::FormatDuration(open_timeout_));
    }
  }
  stop_timer();
  return stream;
}

Status Watcher::Run(const platform::Context& ctx) {
  // A server that ends every watch with an error, or at once, would
  // otherwise be asked again at once, for ever.
  int failed_in_a_row = 0;
  while (!ctx.Done()) {
    // Each watch has a context of its own, so that an unanswered request
    // can be given up without ending the watcher.
    auto [watch_ctx, cancel] = platform::WithCancel(ctx);
    auto stream = Open(ctx, watch_ctx, cancel);
    if (!stream.ok()) {
      cancel();
      if (RetrySleep(ctx, stream.status())) return Status();
      continue;
    }
    End end;
    {
      auto stop_on_done = ctx.OnDone([s = stream->get()] { s->Stop(); });
      end = ProcessEvents(ctx, **stream);
    }
    (*stream)->Stop();
    cancel();
    if (end == End::kStopped) return Status();
    failed_in_a_row = end == End::kDelivered ? 0 : failed_in_a_row + 1;
    if (failed_in_a_row >= 2 &&
        RetrySleep(ctx, Status::Error("watch ended with an error or empty twice in a row"))) {
      return Status();
    }
  }
  return Status();
}

Watcher::End Watcher::ProcessEvents(const platform::Context& ctx,
                                    platform::kube::WatchStream& stream) {
  // Short at any length: a watch that ends having delivered nothing.
  const platform::kube::ShortWatch short_watch{.within = Duration::max()};
  const auto opened = clock_->Now();
  bool stopped = false;
  bool delivered = false;
  const std::function<void()> stop = [&stopped] { stopped = true; };
  while (true) {
    auto next = stream.Next();
    if (!next.ok()) {
      if (ctx.Done()) return End::kDelivered;
      log_::FromContext(ctx).WithError(next.status()).Error("error received through watcher");
      return End::kFailed;
    }
    // A watch ended before it delivered anything counts as failed: a
    // server or proxy that ends every watch at once is not asked again at
    // once, for ever.
    if (!next->has_value()) {
      return short_watch.Of(clock_->Now() - opened, delivered) ? End::kFailed : End::kDelivered;
    }
    const platform::kube::WatchEvent& event = **next;
    if (event.type == platform::kube::kWatchError) {
      log_::FromContext(ctx).Error("error received through watcher");
      return End::kFailed;
    }
    delivered = true;
    if (on_watch_event_(ctx, event, stop)) ch_->TrySend(Signal{});
    if (stopped) return End::kStopped;
  }
}

DynamicWatcherFactory::DynamicWatcherFactory(std::shared_ptr<platform::kube::Client> client,
                                             platform::kube::GroupVersionResource gvr,
                                             std::string ns,
                                             platform::kube::ListOptions list_options)
    : client_(std::move(client)),
      gvr_(std::move(gvr)),
      namespace_(std::move(ns)),
      list_options_(std::move(list_options)) {}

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
