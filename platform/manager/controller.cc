#include "platform/manager/controller.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/status/catch.h"
#include "platform/thread/pool.h"

namespace platform::manager {
namespace {

class FuncReconciler : public Reconciler {
 public:
  explicit FuncReconciler(ReconcileFunc f) : f_(std::move(f)) {}
  Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req) override {
    return f_(ctx, req);
  }

 private:
  ReconcileFunc f_;
};

}  // namespace

std::shared_ptr<Reconciler> ReconcilerFunc(ReconcileFunc f) {
  return std::make_shared<FuncReconciler>(std::move(f));
}

Controller::Controller(std::string name, std::shared_ptr<Reconciler> reconciler,
                       ControllerOptions opts, log_::KVLogger log,
                       std::shared_ptr<prometheus::Registry> registry)
    : name_(std::move(name)),
      reconciler_(std::move(reconciler)),
      opts_(std::move(opts)),
      log_(log.WithValues("controller", name_)),
      registry_(std::move(registry)) {
  if (opts_.max_concurrent_reconciles < 1) opts_.max_concurrent_reconciles = 1;
  auto clock = opts_.clock ? opts_.clock : RealClock();
  auto limiter = opts_.rate_limiter ? opts_.rate_limiter() : DefaultControllerRateLimiter(clock);
  if (!registry_) {
    queue_ = std::make_unique<RateLimitingQueue>(std::move(limiter), clock);
    return;
  }
  // The queue is named after its controller.
  queue_ = std::make_unique<RateLimitingQueue>(std::move(limiter), clock,
                                               WorkQueueMetrics::For(*registry_, name_));
  const prometheus::Labels labels{{"controller", name_}};
  Metrics m;
  auto& total = prometheus::BuildCounter()
                    .Name("controller_runtime_reconcile_total")
                    .Help("Total number of reconciliations per controller")
                    .Register(*registry_);
  for (const char* result : {"success", "error", "requeue", "requeue_after"}) {
    m.total[result] = &total.Add({{"controller", name_}, {"result", result}});
  }
  m.errors = &prometheus::BuildCounter()
                  .Name("controller_runtime_reconcile_errors_total")
                  .Help("Total number of reconciliation errors per controller")
                  .Register(*registry_)
                  .Add(labels);
  m.panics = &prometheus::BuildCounter()
                  .Name("controller_runtime_reconcile_panics_total")
                  .Help("Total number of reconciliation panics per controller")
                  .Register(*registry_)
                  .Add(labels);
  m.time = &prometheus::BuildHistogram()
                .Name("controller_runtime_reconcile_time_seconds")
                .Help("Length of time per reconciliation per controller")
                .Register(*registry_)
                .Add(labels, prometheus::Histogram::BucketBoundaries{
                                 0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3,  0.35,
                                 0.4,   0.45, 0.5,   0.6,  0.7, 0.8,  0.9, 1.0,  1.25, 1.5,
                                 1.75,  2.0,  2.5,   3.0,  3.5, 4.0,  4.5, 5,    6,    7,
                                 8,     9,    10,    15,   20,  25,   30,  40,   50,   60});
  m.active_workers = &prometheus::BuildGauge()
                          .Name("controller_runtime_active_workers")
                          .Help("Number of currently used workers per controller")
                          .Register(*registry_)
                          .Add(labels);
  prometheus::BuildGauge()
      .Name("controller_runtime_max_concurrent_reconciles")
      .Help("Maximum number of concurrent reconciles per controller")
      .Register(*registry_)
      .Add(labels)
      .Set(opts_.max_concurrent_reconciles);
  metrics_ = std::move(m);
}

Controller::~Controller() {
  queue_->ShutDown();
  std::lock_guard<std::mutex> l(mu_);
  for (auto& s : sources_) s->Stop();
}

Status Controller::Watch(std::unique_ptr<Source> src) {
  std::lock_guard<std::mutex> l(mu_);
  if (started_) {
    if (auto s = src->Start(*started_, *queue_); !s.ok()) return s;
  }
  sources_.push_back(std::move(src));
  return Status();
}

Status Controller::Start(const Context& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (started_)
      return Status::Error(
          "controller was started more than once. This is likely to be caused by being added to a "
          "manager multiple times");
    started_ = ctx;
    for (auto& s : sources_) {
      if (auto st = s->Start(ctx, *queue_); !st.ok()) return st;
    }
  }
  log_.Info("Starting Controller");
  {
    auto [sync_ctx, cancel] = WithTimeout(ctx, opts_.cache_sync_timeout);
    std::lock_guard<std::mutex> l(mu_);
    for (auto& s : sources_) {
      if (!s->WaitForSync(sync_ctx)) {
        cancel();
        if (ctx.Done()) break;
        return Status::Error("timed out waiting for cache to be synced for controller " + name_);
      }
    }
    cancel();
  }
  log_.Info("Starting workers", "worker count", opts_.max_concurrent_reconciles);
  {
    // The context's end shuts the queue down, which ends the workers: a
    // callback rather than a thread parked on the context.
    auto shut_down = ctx.OnDone([this] {
      log_.Info("Shutdown signal received, waiting for all workers to finish");
      queue_->ShutDown();
    });
    if (opts_.max_concurrent_reconciles == 1) {
      Worker(ctx);
    } else {
      Dispatch(ctx);
    }
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& s : sources_) s->Stop();
  }
  log_.Info("All workers finished");
  return Status();
}

void Controller::Dispatch(const Context& ctx) {
  // This thread takes the items; the reconciles run on threads started
  // while every one of them is busy, up to the bound, which end once idle:
  // at rest the controller holds this thread only.
  std::mutex mu;
  std::condition_variable freed;
  int busy = 0;
  const int bound = opts_.max_concurrent_reconciles;
  // Declared after what its jobs use; its end waits for the reconciles in
  // progress.
  platform::thread::Pool workers({.min_threads = 0,
                                  .max_threads = bound,
                                  .idle_exit = opts_.worker_idle_exit,
                                  .name = "reconcile"});
  for (;;) {
    {
      std::unique_lock l(mu);
      freed.wait(l, [&] { return busy < bound; });
    }
    std::optional<std::string> item = queue_->Get();
    if (!item) break;
    {
      std::lock_guard l(mu);
      ++busy;
    }
    workers.Post([this, &ctx, &mu, &freed, &busy, item = std::move(*item)] {
      ReconcileOne(ctx, item);
      queue_->Done(item);
      std::lock_guard l(mu);
      --busy;
      freed.notify_one();
    });
  }
}

void Controller::Worker(const Context& ctx) {
  while (auto item = queue_->Get()) {
    ReconcileOne(ctx, *item);
    queue_->Done(*item);
  }
}

void Controller::ReconcileOne(const Context& ctx, const std::string& item) {
  Request req = ItemToRequest(item);
  auto count = [&](const char* result) {
    if (metrics_) metrics_->total.at(result)->Increment();
  };
  if (metrics_) metrics_->active_workers->Increment();
  const auto start = std::chrono::steady_clock::now();
  bool threw = true;
  Result<ReconcileResult> res = CatchAll({.prefix = "panic: ", .suffix = " [recovered]"}, [&] {
    Result<ReconcileResult> r = reconciler_->Reconcile(ctx, req);
    threw = false;
    return r;
  });
  if (metrics_) {
    metrics_->time->Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    metrics_->active_workers->Decrement();
    if (threw) metrics_->panics->Increment();
  }
  if (!res.ok()) {
    queue_->AddRateLimited(item);
    count("error");
    if (metrics_) metrics_->errors->Increment();
    log_.Error(res.status(), "Reconciler error", "name", req.name, "namespace", req.namespace_);
    return;
  }
  if (res->requeue_after.count() > 0) {
    // A fixed delay replaces the back-off history.
    queue_->Forget(item);
    queue_->AddAfter(item, res->requeue_after);
    count("requeue_after");
    return;
  }
  if (res->requeue) {
    queue_->AddRateLimited(item);
    count("requeue");
    return;
  }
  queue_->Forget(item);
  count("success");
}

}  // namespace platform::manager
