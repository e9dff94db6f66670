#ifndef PLATFORM_MANAGER_CONTROLLER_H_
#define PLATFORM_MANAGER_CONTROLLER_H_

// A named controller: sources feed a rate-limited queue of requests that up
// to a fixed number of workers hand to a reconciler, never two at once for
// one request. Workers beyond the first start while the others are busy
// and end once idle.

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/kv.h"
#include "platform/manager/event.h"
#include "platform/manager/runnable.h"
#include "platform/manager/source.h"
#include "platform/manager/workqueue.h"

namespace platform::manager {

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // An error requeues the request with back-off.
  virtual Result<ReconcileResult> Reconcile(const Context& ctx, const Request& req) = 0;
};

using ReconcileFunc = std::function<Result<ReconcileResult>(const Context&, const Request&)>;
std::shared_ptr<Reconciler> ReconcilerFunc(ReconcileFunc f);

struct ControllerOptions {
  int max_concurrent_reconciles = 1;
  // Default: per-item back-off 5 ms to 1000 s with 10 per second, burst 100.
  std::function<std::unique_ptr<RateLimiter>()> rate_limiter;
  std::shared_ptr<Clock> clock;
  // A worker of a controller with several ends after this long without
  // work.
  std::chrono::milliseconds worker_idle_exit{std::chrono::seconds(5)};
  // Bound of the initial sync of the sources.
  std::chrono::milliseconds cache_sync_timeout{std::chrono::minutes(2)};
};

class Controller : public Runnable {
 public:
  Controller(std::string name, std::shared_ptr<Reconciler> reconciler, ControllerOptions opts,
             log_::KVLogger log, std::shared_ptr<prometheus::Registry> registry = nullptr);
  ~Controller() override;

  // Adds a source; sources added after Start start at once.
  Status Watch(std::unique_ptr<Source> src);
  // Starts the sources, waits for their sync, runs the workers until `ctx`
  // ends. A source that cannot start or sync is the controller's error.
  Status Start(const Context& ctx) override;

  const std::string& name() const { return name_; }
  std::string Name() const override { return name_; }
  // The queue, for tests and sources that feed it directly.
  RateLimitingQueue& queue() { return *queue_; }
  // Brings the series computed from the work in progress up to date (before
  // a scrape).
  void UpdateMetrics() { queue_->UpdateUnfinishedWork(); }

 private:
  // Reconciles what the queue hands out on this thread, until it shuts
  // down.
  void Worker(const Context& ctx);
  // Hands what the queue hands out to up to max_concurrent_reconciles
  // threads of a pool, until it shuts down and they are done.
  void Dispatch(const Context& ctx);
  void ReconcileOne(const Context& ctx, const std::string& item);

  std::string name_;
  std::shared_ptr<Reconciler> reconciler_;
  ControllerOptions opts_;
  log_::KVLogger log_;
  std::unique_ptr<RateLimitingQueue> queue_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::optional<Context> started_;
  // Kept so that the series below outlive every worker.
  std::shared_ptr<prometheus::Registry> registry_;
  // This controller's series (none without a registry).
  struct Metrics {
    // By result: "success", "error", "requeue", "requeue_after".
    std::map<std::string, prometheus::Counter*> total;
    prometheus::Counter* errors = nullptr;
    prometheus::Counter* panics = nullptr;
    prometheus::Histogram* time = nullptr;
    prometheus::Gauge* active_workers = nullptr;
  };
  std::optional<Metrics> metrics_;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_CONTROLLER_H_
