#ifndef INFORMER_PKG_METRICS_METRICS_H_
#define INFORMER_PKG_METRICS_METRICS_H_

// What a control-plane informer counts: requests to its lister-watcher,
// queued and stored events, store size and sync state, per informer kind.
// A record made by NoopMetrics keeps them in a private registry that nothing
// exports.

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/status/status.h"

namespace informer::pkg::metrics {

// A registry of collectables that can be gathered, with registration that
// refuses a second collector of the same metric name.
class Registry {
 public:
  // Every metric family of every registered collectable.
  std::vector<prometheus::MetricFamily> Gather() const;
  // Fails with "duplicate metrics collector registration attempted" when a
  // registered collectable already yields one of `c`'s metric names.
  platform::Status Register(std::shared_ptr<prometheus::Collectable> c);
  // Register, throwing on failure.
  void MustRegister(std::shared_ptr<prometheus::Collectable> c);
  // True when `c` was registered and is now removed.
  bool Unregister(const prometheus::Collectable* c);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables_;
};

// One informer metrics record.
struct Metrics {
  std::shared_ptr<Registry> registry;
  // Where the metric vectors live; not registered anywhere.
  std::shared_ptr<prometheus::Registry> vectors;

  prometheus::Family<prometheus::Counter>* requests_total = nullptr;
  prometheus::Family<prometheus::Counter>* requests_failed_total = nullptr;
  prometheus::Family<prometheus::Counter>* enqueued_events_total = nullptr;
  prometheus::Family<prometheus::Counter>* duplicate_keys_total = nullptr;
  prometheus::Family<prometheus::Counter>* store_events_total = nullptr;
  prometheus::Family<prometheus::Counter>* store_errors_total = nullptr;
  prometheus::Family<prometheus::Gauge>* store_items = nullptr;
  prometheus::Family<prometheus::Gauge>* has_synced = nullptr;
  prometheus::Family<prometheus::Gauge>* last_resync = nullptr;

  // The record's registry, or null.
  std::shared_ptr<Registry> Gatherer() const { return registry; }
  std::shared_ptr<Registry> Registerer() const { return registry; }

  // Series helpers.
  prometheus::Counter& Requests(const std::string& kind) const;
  prometheus::Counter& RequestsFailed(const std::string& kind) const;
  prometheus::Counter& Enqueued(const std::string& kind, const std::string& event_type) const;
  prometheus::Counter& DuplicateKeys(const std::string& kind, const std::string& event_type) const;
  prometheus::Counter& StoreEvents(const std::string& kind, const std::string& event_type) const;
  prometheus::Counter& StoreErrors(const std::string& kind, const std::string& event_type) const;
  prometheus::Gauge& Items(const std::string& kind) const;
  prometheus::Gauge& Synced(const std::string& kind) const;
  prometheus::Gauge& Resync(const std::string& kind) const;
};

// A new record with all nine vectors and a new, empty private registry.
std::shared_ptr<Metrics> NoopMetrics();

// The gauge "informer_queue_depth" with the constant label kind, whose value
// is sampled from `sample` whenever it is gathered.
std::shared_ptr<prometheus::Collectable> NewQueueDepthGauge(std::string kind,
                                                            std::function<double()> sample);

}  // namespace informer::pkg::metrics

#endif  // INFORMER_PKG_METRICS_METRICS_H_
