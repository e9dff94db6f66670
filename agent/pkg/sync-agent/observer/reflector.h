#ifndef AGENT_PKG_SYNC_AGENT_OBSERVER_REFLECTOR_H_
#define AGENT_PKG_SYNC_AGENT_OBSERVER_REFLECTOR_H_

// The list-and-watch engine of one watch observer: the shared loop of
// platform/kube/list_watch.h with the observer's rules. It lists its
// resource into a store, then watches it and hands each change to the
// store, and lists again every resync period. The store is the loop's own
// (`platform::kube::ListWatchStore`); it asks the reflector whether a watch
// event is one to take (`Admits`: the expected kind, readable metadata).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/backoff/backoff.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/gvk.h"
#include "platform/kube/list_watch.h"
#include "platform/kube/unstructured.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"
#include "platform/thread/executor.h"

namespace agent::pkg::sync_agent::observer {

using Duration = platform::backoff::Duration;

// Timings a test may shorten; the defaults are the production values.
struct ReflectorOptions {
  // Nominal waits between cycles and after failed watches (its
  // randomization is not used: the jitter below varies them).
  platform::backoff::Policy backoff{.initial_interval = std::chrono::milliseconds(800),
                                    .multiplier = 2.0,
                                    .max_interval = std::chrono::seconds(30),
                                    .randomization = 0};
  // The back-off starts over once this passed since its last wait.
  Duration backoff_reset_after = std::chrono::minutes(2);
  // Each wait is extended by a uniform share of up to this of it.
  double backoff_jitter = 1.0;
  std::shared_ptr<platform::Clock> clock = platform::RealClock();
  // Each watch asks for between this and twice this.
  Duration min_watch_timeout = std::chrono::minutes(5);
  // A watch that ends sooner without an event counts as failed.
  Duration short_watch = std::chrono::seconds(1);
  int64_t page_size = 500;
};

class Reflector {
 public:
  // `expected_gvk` empty: no kind check. `store` must outlive the reflector;
  // its Watched takes only the events Admits lets through.
  Reflector(std::string name, platform::kube::ListWatchSource source,
            std::optional<platform::kube::GroupVersionKind> expected_gvk,
            platform::kube::ListWatchStore* store, Duration resync_period,
            platform::log_::Logger log, ReflectorOptions opts = {});

  // Cycles until `stop` ends, waiting the back-off delay after each.
  void Run(const platform::Context& stop) { loop_->Run(stop); }
  // Runs as Run does on `ex` and returns at once; `done` is posted to `ex`
  // once it has ended.
  void Start(const platform::Context& stop, platform::thread::Executor& ex,
             std::function<void()> done) {
    loop_->Start(stop, ex, std::move(done));
  }
  // One cycle: list, then watch until `stop`, the resync period or an
  // expired version ends it.
  platform::Status ListAndWatch(const platform::Context& stop) { return loop_->ListAndWatch(stop); }
  std::string LastSyncResourceVersion() const { return loop_->resource_version(); }
  const std::string& name() const { return name_; }

  // Whether the store takes `e`: an object of the expected kind (any kind
  // without one) with metadata. What it refuses is logged; the store's
  // Watched then returns false, so the event neither counts nor moves the
  // version on. An event of a type other than ADDED, MODIFIED, DELETED and
  // BOOKMARK is logged too but taken: its version moves the watch on, and
  // the store keeps nothing of it.
  bool Admits(const platform::kube::WatchEvent& e) const;
  // Logs that the store failed to take the object of `e` (ADDED, MODIFIED
  // or DELETED); the watch goes on.
  void StoreFailed(const platform::kube::WatchEvent& e, const platform::Status& s) const;

 private:
  std::string name_;
  platform::log_::Logger log_;
  std::optional<platform::kube::GroupVersionKind> expected_gvk_;
  std::unique_ptr<platform::kube::ListWatch> loop_;
};

// Where an observer lists and watches `gvr` of every namespace: the
// listing item by item, so that no page is held whole, or streamed through
// a watch where the client's server does so (see ListWatchSource).
platform::kube::ListWatchSource DynamicSource(std::shared_ptr<platform::kube::Client> client,
                                              const platform::kube::GroupVersionResource& gvr);

// Logs the error that ended a cycle.
void DefaultWatchErrorHandler(const Reflector& r, const platform::Status& err,
                              const platform::log_::Logger& log);

}  // namespace agent::pkg::sync_agent::observer

#endif  // AGENT_PKG_SYNC_AGENT_OBSERVER_REFLECTOR_H_
