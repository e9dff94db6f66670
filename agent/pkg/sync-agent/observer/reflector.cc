#include "agent/pkg/sync-agent/observer/reflector.h"

#include <exception>
#include <future>
#include <map>
#include <mutex>

#include "platform/backoff/jitter.h"
#include "platform/deployment/deployment.h"
#include "platform/kube/errors.h"

namespace agent::pkg::sync_agent::observer {

using platform::Context;
using platform::Result;
using platform::Status;
namespace kube = platform::kube;

namespace {

// Watches of the packaging suite's data group are served by an aggregated
// server that closes short watches; they get a long time-out.
const std::map<std::string, Duration>& CustomWatchTimeouts() {
  static const auto* m = new std::map<std::string, Duration>{
      {"data.packaging." + std::string(platform::deployment::kPackagingSuiteDomain),
       std::chrono::seconds(7200)}};
  return *m;
}

}  // namespace

const Status& StopRequested() {
  static const Status* s = new Status(Status::Error("stop requested"));
  return *s;
}

BackoffManager::BackoffManager(platform::backoff::Policy policy, Duration resetAfter, double jitter,
                               std::shared_ptr<platform::Clock> clock)
    : policy_(policy), resetAfter_(resetAfter), jitter_(jitter), clock_(std::move(clock)) {}

Duration BackoffManager::Next() {
  auto now = clock_->Now();
  if (last_ && now - *last_ > resetAfter_) n_ = 0;
  last_ = now;
  Duration d = policy_.Interval(n_);
  if (d < policy_.max_interval) ++n_;
  if (jitter_ > 0) d = platform::backoff::Jitter(d, jitter_);
  return d;
}

Result<ListPager::Outcome> ListPager::List(const Context& ctx, const platform::log_::Logger& log,
                                           kube::ListOptions opts) {
  if (opts.limit == 0) opts.limit = pageSize_;
  Outcome out;
  // The fetch of the next page, if one is under way. Declared before the
  // guard: on every way out the guard cancels it first, then the future's
  // destructor waits for it.
  std::future<Result<kube::UnstructuredList>> ahead;
  auto [fetchCtx, cancelFetch] = platform::WithCancel(ctx);
  struct CancelAtExit {
    platform::CancelFunc f;
    ~CancelAtExit() { f(); }
  } cancel_at_exit{cancelFetch};
  while (true) {
    if (ctx.Done()) return ctx.Err();
    auto page = ahead.valid() ? ahead.get() : page_(fetchCtx, opts);
    if (!page.ok()) {
      if (kube::ReasonForError(page.status()) == "Expired" && fullListIfExpired_ &&
          !opts.continue_token.empty()) {
        opts.continue_token.clear();
        opts.resource_version.clear();
        log.Info("Pager::enforcing quorum read");
        if (restarted_) restarted_();
        continue;
      }
      return page.status();
    }
    std::string next = std::move(page->continue_token);
    if (!next.empty()) {
      opts.continue_token = next;
      opts.resource_version.clear();
      // The next page travels and decodes while this one is handed on.
      ahead =
          std::async(std::launch::async, [this, c = fetchCtx, o = opts] { return page_(c, o); });
    }
    auto rv = process_(*page);
    if (!rv.ok()) return rv.status();
    if (next.empty()) {
      log.Debugf("Pager::exit early: resourceVersion = %s", rv->c_str());
      out.resourceVersion = *rv;
      return out;
    }
    log.Debugf("Pager::Finished one round of store Replace: resourceVersion = %s", rv->c_str());
    out.paginated = true;
  }
}

Reflector::Reflector(std::string name, ListerWatcher lw,
                     std::optional<kube::GroupVersionKind> expectedGVK, Store* store,
                     Duration resyncPeriod, platform::log_::Logger log, ReflectorOptions opts)
    : name_(std::move(name)),
      log_(std::move(log)),
      expectedGVK_(std::move(expectedGVK)),
      store_(store),
      lw_(std::move(lw)),
      opts_(std::move(opts)),
      backoff_(opts_.backoff, opts_.backoffResetAfter, opts_.backoffJitter, opts_.clock),
      initConnBackoff_(opts_.backoff, opts_.backoffResetAfter, opts_.backoffJitter, opts_.clock),
      resyncPeriod_(resyncPeriod) {
  if (expectedGVK_ && !expectedGVK_->kind.empty()) {
    expectedTypeName_ = expectedGVK_->String();
  } else {
    expectedGVK_.reset();
    expectedTypeName_ = "*unstructured.Unstructured";
    log_.Infof(
        "Reflector from %s configured with expectedType of *unstructured.Unstructured with "
        "empty GroupVersionKind.",
        name_.c_str());
  }
}

std::string Reflector::LastSyncResourceVersion() const {
  std::shared_lock lock(mu_);
  return lastSyncResourceVersion_;
}

void Reflector::SetLastSync(const std::string& rv, bool unavailable) {
  std::unique_lock lock(mu_);
  lastSyncResourceVersion_ = rv;
  unavailable_ = unavailable;
}

void Reflector::Run(const Context& stop) {
  while (!stop.Done()) {
    Status s;
    try {
      s = ListAndWatch(stop);
    } catch (const std::exception& e) {
      // A throw anywhere in the cycle is that cycle's error.
      s = Status::Error(std::string("reflector cycle aborted: ") + e.what());
    }
    if (!s.ok()) DefaultWatchErrorHandler(*this, s, log_);
    if (stop.Done()) return;
    opts_.clock->Sleep(stop, backoff_.Next());
  }
}

Status Reflector::ListPhase(const Context& cycle) {
  // Every listing asks for pages at the latest version: the API server
  // ignores the page size at version "0" and at a known version serves the
  // whole list at once, and an unbounded answer is held whole in memory.
  kube::ListOptions opts;
  opts.resource_version = "";
  ListPager pager(
      opts_.pageSize, lw_.list,
      [this](kube::UnstructuredList& page) -> Result<std::string> {
        log_.Debugf("ExtractList::got %zu items", page.items.size());
        if (auto s = store_->Replace(page.items, ""); !s.ok()) {
          log_.WithError(s).Error("Store::Replace::unable to sync list result");
          return Status::Wrap("unable to sync list result: ", s);
        }
        return page.resource_version;
      },
      true,
      // A fresh listing: only what it holds counts as present.
      [this] { store_->ListStarted(); });
  store_->ListStarted();
  auto r = pager.List(cycle, log_, opts);
  if (!r.ok() &&
      (kube::IsResourceExpired(r.status()) || kube::IsTooLargeResourceVersion(r.status()))) {
    {
      std::unique_lock lock(mu_);
      unavailable_ = true;
    }
    store_->ListStarted();
    r = pager.List(cycle, log_, opts);
  }
  // Stopped or out of time: the cycle ends quietly; the list was cancelled
  // with it.
  if (cycle.Done()) return StopRequested();
  if (!r.ok()) {
    return Status::Wrap("failed to list " + name_ + ": ", r.status());
  }
  store_->ListCompleted();
  SetLastSync(r->resourceVersion, false);
  log_.Debugf("************* List::updating resourceVersion = %s for type %s ********** ",
              r->resourceVersion.c_str(), name_.c_str());
  return {};
}

Duration Reflector::WatchTimeout() {
  if (expectedGVK_) {
    auto it = CustomWatchTimeouts().find(expectedGVK_->group);
    if (it != CustomWatchTimeouts().end()) return it->second;
  }
  auto d = std::chrono::duration_cast<std::chrono::seconds>(
      platform::backoff::Jitter(opts_.minWatchTimeout, 1.0));
  return d.count() > 0 ? Duration(d) : opts_.minWatchTimeout;
}

Status Reflector::ListAndWatch(const Context& stop) {
  log_.Infof("Listing and watching %s", name_.c_str());
  auto [cycle, cancel] = resyncPeriod_ > Duration::zero()
                             ? platform::WithTimeout(stop, resyncPeriod_)
                             : platform::WithCancel(stop);
  struct Cancel {
    platform::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_exit{cancel};

  if (auto s = ListPhase(cycle); !s.ok()) return s == StopRequested() ? Status() : s;

  while (true) {
    if (cycle.Done()) return {};
    kube::ListOptions opts;
    opts.resource_version = LastSyncResourceVersion();
    opts.timeout_seconds = std::chrono::duration_cast<std::chrono::seconds>(WatchTimeout()).count();
    opts.allow_watch_bookmarks = true;
    auto w = lw_.watch(cycle, opts);
    if (!w.ok()) {
      if (cycle.Done()) return {};
      if (kube::IsConnectionRefused(w.status())) {
        opts_.clock->Sleep(cycle, initConnBackoff_.Next());
        continue;
      }
      return w.status();
    }
    Status res = WatchHandler(stop, cycle, **w);
    (*w)->Stop();
    if (res.ok() || res == StopRequested()) continue;
    if (kube::IsResourceExpired(res)) {
      log_.Infof("************* Watch of %s closed with isExpiredError: %s ********** ",
                 name_.c_str(), res.message().c_str());
      return {};
    }
    log_.Infof("************* Watch of %s closed with: %s ********** ", name_.c_str(),
               res.message().c_str());
    // A watch that keeps failing (a very short watch included) would
    // otherwise hammer the API server: wait before watching again.
    opts_.clock->Sleep(cycle, backoff_.Next());
  }
}

Status Reflector::WatchHandler(const Context& stop, const Context& cycle, kube::WatchStream& w) {
  auto start = opts_.clock->Now();
  int64_t count = 0;
  while (true) {
    auto ev = w.Next();
    if (stop.Done()) return StopRequested();
    if (cycle.Done()) return {};
    if (!ev.ok()) return ev.status();
    if (!ev->has_value()) {
      if (opts_.clock->Now() - start >= opts_.shortWatch || count > 0) {
        log_.Infof("************* Watch of %s closed - total %lld items received ********** ",
                   name_.c_str(), static_cast<long long>(count));
        return {};
      }
      return Status::Error("very short watch: " + name_ +
                           ": Unexpected watch close - watch lasted less than a second and no "
                           "items received");
    }
    kube::WatchEvent& e = **ev;
    if (e.type == kube::kWatchError) return kube::ErrorFromStatusObject(e.object.content());
    if (expectedGVK_) {
      auto gvk = e.object.GetObjectKind();
      if (!(gvk == *expectedGVK_)) {
        log_.Errorf("%s: expected gvk %s, but watch event object had gvk %s", name_.c_str(),
                    expectedGVK_->String().c_str(), gvk.String().c_str());
        continue;
      }
    }
    const auto* meta = e.object.Field({"metadata"});
    if (meta == nullptr || !meta->is_object()) {
      log_.Errorf("%s: unable to understand watch event %s", name_.c_str(), e.type.c_str());
      continue;
    }
    Status s;
    const char* what = nullptr;
    if (e.type == kube::kWatchAdded) {
      s = store_->Add(e.object);
      what = "unable to add watch event object (%s) to store: %s";
    } else if (e.type == kube::kWatchModified) {
      s = store_->Update(e.object);
      what = "unable to update watch event object (%s) to store: %s";
    } else if (e.type == kube::kWatchDeleted) {
      s = store_->Delete(e.object);
      what = "unable to delete watch event object (%s) from store: %s";
    } else if (e.type != kube::kWatchBookmark) {
      log_.Errorf("%s: unable to understand watch event %s", name_.c_str(), e.type.c_str());
    }
    if (!s.ok()) {
      log_.Errorf((std::string("%s: ") + what).c_str(), name_.c_str(),
                  (e.object.GetNamespace() + "/" + e.object.GetName()).c_str(),
                  s.message().c_str());
    }
    std::string rv = e.object.GetResourceVersion();
    SetLastSync(rv, false);
    log_.Debugf("************* Watch::updating resourceVersion = %s for type %s ********** ",
                rv.c_str(), name_.c_str());
    ++count;
  }
}

void DefaultWatchErrorHandler(const Reflector& r, const Status& err,
                              const platform::log_::Logger& log) {
  if (kube::IsResourceExpired(err)) {
    log.Infof("%s: watch of %s closed with: %s", r.name().c_str(), "*unstructured.Unstructured",
              err.message().c_str());
    return;
  }
  log.Errorf("%s: Failed to watch %s: %s", r.name().c_str(), "*unstructured.Unstructured",
             err.message().c_str());
}

}  // namespace agent::pkg::sync_agent::observer
