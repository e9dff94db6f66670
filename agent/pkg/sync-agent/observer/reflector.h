#ifndef AGENT_PKG_SYNC_AGENT_OBSERVER_REFLECTOR_H_
#define AGENT_PKG_SYNC_AGENT_OBSERVER_REFLECTOR_H_

// The list-and-watch engine of one watch observer: the shared loop of
// platform/kube/list_watch.h with the observer's rules. It lists its
// resource page by page into a store, then watches it and hands each change
// of the expected kind to the store, and lists again every resync period.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/backoff/backoff.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/gvk.h"
#include "platform/kube/list_watch.h"
#include "platform/kube/unstructured.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"
#include "platform/thread/task.h"

namespace agent::pkg::sync_agent::observer {

using Duration = platform::backoff::Duration;

// What the reflector fills. Called from the reflector's thread only.
class Store {
 public:
  virtual ~Store() = default;
  // An object was added, changed or deleted; an error is logged and the
  // watch goes on.
  virtual platform::Status Add(const platform::kube::Unstructured& obj) = 0;
  // See Add.
  virtual platform::Status Update(const platform::kube::Unstructured& obj) = 0;
  // See Add.
  virtual platform::Status Delete(const platform::kube::Unstructured& obj) = 0;
  // One page of a listing.
  virtual platform::Status Replace(std::vector<platform::kube::Unstructured>& items,
                                   const std::string& resource_version) = 0;
  // A listing begins; every object it holds comes through Replace.
  virtual void ListStarted() {}
  // The listing since ListStarted ended complete: whatever it did not hold
  // is gone.
  virtual void ListCompleted() {}
};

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

class Reflector : private platform::kube::ListWatchStore {
 public:
  // `expected_gvk` empty: no kind check. `store` must outlive the reflector.
  Reflector(std::string name, platform::kube::ListWatchSource source,
            std::optional<platform::kube::GroupVersionKind> expected_gvk, Store* store,
            Duration resync_period, platform::log_::Logger log, ReflectorOptions opts = {});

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

 private:
  void ListStarted() override { store_->ListStarted(); }
  platform::Status ListPage(std::vector<platform::kube::Unstructured>& items) override {
    return store_->Replace(items, "");
  }
  // A listing read item by item reaches the store as pages of one.
  platform::Status ListItem(platform::kube::Unstructured& item) override;
  void ListCompleted() override { store_->ListCompleted(); }
  bool Watched(platform::kube::WatchEvent& e) override;

  std::string name_;
  platform::log_::Logger log_;
  std::optional<platform::kube::GroupVersionKind> expected_gvk_;
  Store* store_;
  std::unique_ptr<platform::kube::ListWatch> loop_;
};

// Where an observer lists and watches `gvr` of every namespace: the
// listing item by item, so that no page is held whole.
platform::kube::ListWatchSource DynamicSource(std::shared_ptr<platform::kube::Client> client,
                                              const platform::kube::GroupVersionResource& gvr);

// Logs the error that ended a cycle.
void DefaultWatchErrorHandler(const Reflector& r, const platform::Status& err,
                              const platform::log_::Logger& log);

}  // namespace agent::pkg::sync_agent::observer

#endif  // AGENT_PKG_SYNC_AGENT_OBSERVER_REFLECTOR_H_
