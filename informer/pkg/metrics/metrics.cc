/*
 * Keeps the informer's Prometheus metrics and a small registry that gathers them. Registry holds
 * shared collectors behind mu_ and refuses one whose metric family names overlap with those
 * already held. NoopMetrics builds a Metrics object whose counter and gauge families live in a
 * prometheus::Registry, and the accessors of Metrics pick the series for a kind and, where used,
 * an event type. Queue depth works differently: its gauge stores no number and calls a sampling
 * function at each collection.
 */
#include "informer/pkg/metrics/metrics.h"

#include <set>
#include <stdexcept>

namespace informer::pkg::metrics {

using platform::Status;

namespace {

class QueueDepthGauge : public prometheus::Collectable {
 public:
  QueueDepthGauge(std::string kind, std::function<double()> sample)
      : kind_(std::move(kind)), sample_(std::move(sample)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family;
    family.name = "informer_queue_depth";
    family.help = "Number of unprocessed events";
    family.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric metric;
    metric.label.push_back({"kind", kind_});
    // Sampled at collection time, so whatever the function refers to must live for as long as the
    // gauge can still be collected.
    metric.gauge.value = sample_();
    family.metric.push_back(std::move(metric));
    return {std::move(family)};
  }

 private:
  std::string kind_;
  std::function<double()> sample_;
};

// Finds the names by running a full collection, so registering a queue depth gauge already calls
// its sample function.
std::set<std::string> NamesOf(const prometheus::Collectable& c) {
  std::set<std::string> names;
  for (const auto& f : c.Collect()) names.insert(f.name);
  return names;
}

}  // namespace

std::vector<prometheus::MetricFamily> Registry::Gather() const {
  std::lock_guard l(mu_);
  std::vector<prometheus::MetricFamily> out;
  // mu_ stays held while the collectors run, so a slow sample delays registration and removal too.
  for (const auto& c : collectables_) {
    auto families = c->Collect();
    out.insert(out.end(), families.begin(), families.end());
  }
  return out;
}

Status Registry::Register(std::shared_ptr<prometheus::Collectable> c) {
  // The collector is dereferenced here, so it must not be null.
  std::set<std::string> names = NamesOf(*c);
  std::lock_guard l(mu_);
  for (const auto& existing : collectables_) {
    // The pointer check also catches a collector that currently yields no families and so has no
    // names to compare.
    if (existing == c) return Status::Error("duplicate metrics collector registration attempted");
    // Names decide, not labels: a second queue depth gauge for another kind still yields
    // informer_queue_depth and is refused.
    for (const auto& n : NamesOf(*existing)) {
      if (names.count(n) > 0) {
        return Status::Error("duplicate metrics collector registration attempted");
      }
    }
  }
  collectables_.push_back(std::move(c));
  return Status();
}

void Registry::MustRegister(std::shared_ptr<prometheus::Collectable> c) {
  Status s = Register(std::move(c));
  // A refused collector becomes a std::runtime_error carrying the same message.
  if (!s.ok()) throw std::runtime_error(s.message());
}

bool Registry::Unregister(const prometheus::Collectable* c) {
  std::lock_guard l(mu_);
  for (auto it = collectables_.begin(); it != collectables_.end(); ++it) {
    // Matches by address, not by name; a false result means the collector was not held. Erasing
    // drops just the registry's share of ownership.
    if (it->get() == c) {
      collectables_.erase(it);
      return true;
    }
  }
  return false;
}

std::shared_ptr<Metrics> NoopMetrics() {
  auto m = std::make_shared<Metrics>();
  m->registry = std::make_shared<Registry>();
  // The family pointers stored below refer to objects owned by this registry, so they stay valid
  // while it lives. Nothing is put into m->registry here, so its Gather returns an empty list
  // until something is registered.
  m->vectors = std::make_shared<prometheus::Registry>();
  auto& r = *m->vectors;
  auto counter = [&](const char* name, const char* help) {
    return &prometheus::BuildCounter().Name(std::string("informer_") + name).Help(help).Register(r);
  };
  auto gauge = [&](const char* name, const char* help) {
    return &prometheus::BuildGauge().Name(std::string("informer_") + name).Help(help).Register(r);
  };
  m->requests_total =
      counter("requests_total", "Counts total requests (list or watch) made by the informer");
  m->requests_failed_total = counter(
      "requests_failed_total", "Counts total failed requests (list or watch) made by the informer");
  m->enqueued_events_total =
      counter("enqueued_events_total", "Counts total events enqueued (not a gauge of queue depth)");
  m->duplicate_keys_total = counter("duplicate_keys_total", "Counts duplicate keys encountered");
  m->store_events_total =
      counter("store_events_total", "Counts total events processed by the store");
  m->store_errors_total =
      counter("store_errors_total", "Counts total errors when attempting to store an event");
  m->store_items = gauge("store_items", "Gauge of items currently in the store");
  m->has_synced =
      gauge("has_synced",
            "Boolean gauge representing whether the informer has completed its initial sync");
  m->last_resync = gauge("last_resync", "Timestamp of the last resync attempt");
  return m;
}

prometheus::Counter& Metrics::Requests(const std::string& kind) const {
  // Add returns the existing series when the same labels come again, so repeated calls with one
  // kind reach one counter; the accessors below rely on this too.
  return requests_total->Add({{"kind", kind}});
}
prometheus::Counter& Metrics::RequestsFailed(const std::string& kind) const {
  return requests_failed_total->Add({{"kind", kind}});
}
prometheus::Counter& Metrics::Enqueued(const std::string& kind, const std::string& t) const {
  return enqueued_events_total->Add({{"kind", kind}, {"event_type", t}});
}
prometheus::Counter& Metrics::DuplicateKeys(const std::string& kind, const std::string& t) const {
  return duplicate_keys_total->Add({{"kind", kind}, {"event_type", t}});
}
prometheus::Counter& Metrics::StoreEvents(const std::string& kind, const std::string& t) const {
  return store_events_total->Add({{"kind", kind}, {"event_type", t}});
}
prometheus::Counter& Metrics::StoreErrors(const std::string& kind, const std::string& t) const {
  return store_errors_total->Add({{"kind", kind}, {"event_type", t}});
}
prometheus::Gauge& Metrics::Items(const std::string& kind) const {
  return store_items->Add({{"kind", kind}});
}
prometheus::Gauge& Metrics::Synced(const std::string& kind) const {
  return has_synced->Add({{"kind", kind}});
}
prometheus::Gauge& Metrics::Resync(const std::string& kind) const {
  return last_resync->Add({{"kind", kind}});
}

std::shared_ptr<prometheus::Collectable> NewQueueDepthGauge(std::string kind,
                                                            std::function<double()> sample) {
  return std::make_shared<QueueDepthGauge>(std::move(kind), std::move(sample));
}

}  // namespace informer::pkg::metrics
