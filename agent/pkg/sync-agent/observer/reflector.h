#ifndef AGENT_PKG_SYNC_AGENT_OBSERVER_REFLECTOR_H_
#define AGENT_PKG_SYNC_AGENT_OBSERVER_REFLECTOR_H_

// The list-and-watch engine of one watch observer: lists its resource page
// by page into a store, then watches it and hands each change to the store,
// and lists again every resync period. It keeps the last resource version,
// re-opens watches from it and backs off between cycles.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/backoff/backoff.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/gvk.h"
#include "platform/kube/unstructured.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"

namespace agent::pkg::sync_agent::observer {

using Duration = platform::backoff::Duration;

// What the reflector fills. Called from the reflector's thread only.
class Store {
 public:
  virtual ~Store() = default;
  virtual platform::Status Add(const platform::kube::Unstructured& obj) = 0;
  virtual platform::Status Update(const platform::kube::Unstructured& obj) = 0;
  virtual platform::Status Delete(const platform::kube::Unstructured& obj) = 0;
  // One page of a listing.
  virtual platform::Status Replace(std::vector<platform::kube::Unstructured>& items,
                                   const std::string& resourceVersion) = 0;
  virtual platform::Status Resync() = 0;
  // A listing begins; every object it holds comes through Replace.
  virtual void ListStarted() {}
  // The listing since ListStarted ended complete: whatever it did not hold
  // is gone.
  virtual void ListCompleted() {}
};

// Lists one page / opens one watch of the resource.
struct ListerWatcher {
  std::function<platform::Result<platform::kube::UnstructuredList>(
      const platform::Context&, const platform::kube::ListOptions&)>
      list;
  std::function<platform::Result<std::unique_ptr<platform::kube::WatchStream>>(
      const platform::Context&, const platform::kube::ListOptions&)>
      watch;
};

// Back-off between cycles: the policy's nominal wait plus up to `jitter`
// times it, starting over once `resetAfter` passed since the last wait.
class BackoffManager {
 public:
  BackoffManager(platform::backoff::Policy policy, Duration resetAfter, double jitter,
                 std::shared_ptr<platform::Clock> clock);
  Duration Next();

 private:
  platform::backoff::Policy policy_;
  Duration resetAfter_;
  double jitter_;
  std::shared_ptr<platform::Clock> clock_;
  int n_ = 0;
  std::optional<platform::backoff::TimePoint> last_;
};

// Timings a test may shorten; the defaults are the production values.
struct ReflectorOptions {
  platform::backoff::Policy backoff{
      std::chrono::milliseconds(800), 2.0, std::chrono::seconds(30), Duration::zero(), -1, 0.0};
  Duration backoffResetAfter = std::chrono::minutes(2);
  double backoffJitter = 1.0;
  std::shared_ptr<platform::Clock> clock = platform::RealClock();
  // Each watch asks for between this and twice this.
  Duration minWatchTimeout = std::chrono::minutes(5);
  // A watch that ends sooner without an event counts as failed.
  Duration shortWatch = std::chrono::seconds(1);
  int64_t pageSize = 500;
};

// Lists page by page, handing each page on as it arrives. While a page is
// handed on, the next one is already being fetched (on a thread of its own,
// so the page function must not assume the caller's thread); the pages still
// reach the process function one at a time and in order.
class ListPager {
 public:
  using PageFunc = std::function<platform::Result<platform::kube::UnstructuredList>(
      const platform::Context&, const platform::kube::ListOptions&)>;
  using ProcessPageFunc =
      std::function<platform::Result<std::string>(platform::kube::UnstructuredList&)>;

  // `restarted` (may be empty) is called when an expired continue token
  // starts the listing over: what earlier pages handed on belongs to an
  // older snapshot.
  ListPager(int64_t pageSize, PageFunc page, ProcessPageFunc process, bool fullListIfExpired,
            std::function<void()> restarted = nullptr)
      : pageSize_(pageSize),
        page_(std::move(page)),
        process_(std::move(process)),
        fullListIfExpired_(fullListIfExpired),
        restarted_(std::move(restarted)) {}
  struct Outcome {
    std::string resourceVersion;
    bool paginated = false;
  };
  // The version of the last page; an expired continue token starts over
  // from the first page at the latest version.
  platform::Result<Outcome> List(const platform::Context& ctx, const platform::log_::Logger& log,
                                 platform::kube::ListOptions opts);

 private:
  int64_t pageSize_;
  PageFunc page_;
  ProcessPageFunc process_;
  bool fullListIfExpired_;
  std::function<void()> restarted_;
};

class Reflector {
 public:
  // `expectedGVK` empty: no kind check. `store` must outlive the reflector.
  Reflector(std::string name, ListerWatcher lw,
            std::optional<platform::kube::GroupVersionKind> expectedGVK, Store* store,
            Duration resyncPeriod, platform::log_::Logger log, ReflectorOptions opts = {});

  // Cycles until `stop` ends, waiting the back-off delay after each.
  void Run(const platform::Context& stop);
  // One cycle: list, then watch until `stop`, the resync period or an
  // expired version ends it.
  platform::Status ListAndWatch(const platform::Context& stop);
  std::string LastSyncResourceVersion() const;
  const std::string& name() const { return name_; }

 private:
  platform::Status ListPhase(const platform::Context& cycle);
  // OK when the watch ended normally (time-out, cycle end), the stop marker
  // when stopped, else the error that ended it.
  platform::Status WatchHandler(const platform::Context& stop, const platform::Context& cycle,
                                platform::kube::WatchStream& w);
  Duration WatchTimeout();
  void SetLastSync(const std::string& rv, bool unavailable);

  std::string name_;
  platform::log_::Logger log_;
  std::optional<platform::kube::GroupVersionKind> expectedGVK_;
  std::string expectedTypeName_;
  Store* store_;
  ListerWatcher lw_;
  ReflectorOptions opts_;
  BackoffManager backoff_;
  BackoffManager initConnBackoff_;
  Duration resyncPeriod_;
  mutable std::shared_mutex mu_;
  std::string lastSyncResourceVersion_;
  bool unavailable_ = false;
};

// The marker a watch handler returns when the reflector was stopped.
const platform::Status& StopRequested();

// Logs the error that ended a cycle.
void DefaultWatchErrorHandler(const Reflector& r, const platform::Status& err,
                              const platform::log_::Logger& log);

}  // namespace agent::pkg::sync_agent::observer

#endif  // AGENT_PKG_SYNC_AGENT_OBSERVER_REFLECTOR_H_
