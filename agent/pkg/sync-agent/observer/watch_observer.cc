/*
 * Turns the list-and-watch loop of one resource into sync events on a channel whose sends may wait
 * for room. The loop, run by Start on the caller's thread or by StartOn on an executor, calls the
 * store methods, which convert and send objects and keep the coordinates of reported ones in
 * known_. Each listing collects its keys in seen_; when it completes, whatever is in known_ but
 * not in seen_ goes out as DELETED. Stop cancels the context shared by the loop and the sends, and
 * Join then waits for a run begun by StartOn.
 */
#include "agent/pkg/sync-agent/observer/watch_observer.h"

#include "platform/kube/object.h"

namespace agent::pkg::sync_agent::observer {

using platform::Status;
namespace kube = platform::kube;

namespace {

// Built on first use and never destroyed, so the reference stays valid even while the program
// exits.
const Status& StopError() {
  static const Status* s = new Status(Status::Error("observer stopped"));
  return *s;
}

}  // namespace

namespace {

// Without a mapper, or when the lookup fails, the result is empty and the reflector takes objects
// of any kind; a failed lookup does not keep the observer from running.
std::optional<kube::GroupVersionKind> ExpectedKind(kube::RESTMapper* mapper,
                                                   const kube::GroupVersionResource& gvr,
                                                   const platform::log_::Logger& log) {
  if (mapper == nullptr) return std::nullopt;
  // Built in a constructor without a caller context; discovery bounds itself.
  auto k = mapper->KindFor(platform::Context::Background(), gvr);
  if (k.ok()) return *k;
  log.WithError(Status::Wrap("error mapping gvr to gvk, ", k.status()))
      .Warnf("failed to find gvk for resource: %s", gvr.String().c_str());
  return std::nullopt;
}

}  // namespace

// `log` and `resource` are copied rather than moved, because other arguments of the same call read
// them and the order in which arguments are evaluated is not fixed.
WatchObserver::WatchObserver(platform::log_::Logger log, kube::GroupVersionResource resource,
                             std::shared_ptr<kube::RESTMapper> mapper,
                             std::shared_ptr<kube::Client> dynamic, Duration resync_interval,
                             std::shared_ptr<EventChannel> events, ReflectorOptions opts)
    : WatchObserver(log, resource, DynamicSource(std::move(dynamic), resource),
                    ExpectedKind(mapper.get(), resource, log), resync_interval, std::move(events),
                    std::move(opts)) {}

WatchObserver::WatchObserver(platform::log_::Logger log, kube::GroupVersionResource resource,
                             kube::ListWatchSource source,
                             std::optional<kube::GroupVersionKind> gvk, Duration resync_interval,
                             std::shared_ptr<EventChannel> events, ReflectorOptions opts)
    : log_(std::move(log)),
      resource_(std::move(resource)),
      events_(std::move(events)),
      resync_interval_(resync_interval) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  stop_ctx_ = ctx;
  stop_ = cancel;
  // The store is a private base, so this conversion works only inside the class. As a member, r_
  // is destroyed before that base, which keeps the store alive for as long as the reflector.
  r_ = std::make_unique<Reflector>(
      resource_.group + "/" + resource_.version + ", Resource=" + resource_.resource,
      std::move(source), std::move(gvk), static_cast<kube::ListWatchStore*>(this), resync_interval_,
      log_, std::move(opts));
}

// Blocks until Stop. It leaves started_on_ false, so Join does not wait for this kind of run; the
// caller joins its own thread.
void WatchObserver::Start() {
  log_.WithField("resource", ResourceText(resource_)).Info("starting watcher for resource");
  r_->Run(stop_ctx_);
  log_.Infof("reflector exited for resource: %s", ResourceText(resource_).c_str());
  log_.WithField("resource", ResourceText(resource_)).Info("watcher channel closed for resource");
}

void WatchObserver::StartOn(platform::thread::Executor& ex) {
  log_.WithField("resource", ResourceText(resource_)).Info("starting watcher for resource");
  {
    // Set before the reflector starts, so a Join right after StartOn waits. The lock is released
    // first because the end callback takes it too.
    std::lock_guard l(run_mu_);
    started_on_ = true;
  }
  r_->Start(stop_ctx_, ex, [this] {
    log_.Infof("reflector exited for resource: %s", ResourceText(resource_).c_str());
    log_.WithField("resource", ResourceText(resource_)).Info("watcher channel closed for resource");
    // Comes after the logging: once ended_ is visible, Join may return and the observer may be
    // destroyed. Notifying under the lock keeps Join from returning before the notification is
    // made.
    std::lock_guard l(run_mu_);
    ended_ = true;
    run_cv_.notify_all();
  });
}

void WatchObserver::Join() {
  std::unique_lock l(run_mu_);
  run_cv_.wait(l, [&] { return !started_on_ || ended_; });
}

void WatchObserver::Stop() {
  auto l = log_.WithField("resource", ResourceText(resource_));
  l.Info("stopping watcher for resource");
  // Ends the list, the watch and any send waiting for room.
  stop_();
  l.Info("shutdown watcher for resource");
}

Status WatchObserver::Send(const kube::Unstructured& obj, ingest::EventType type) {
  auto ev = ToEvent(resource_, obj, type);
  if (!ev.ok()) return ev.status();
  // The context is checked first so that nothing is sent after Stop even when the channel has
  // room.
  if (stop_ctx_.Done() || !events_->Send(std::move(*ev), stop_ctx_)) return StopError();
  return {};
}

void WatchObserver::Remember(const kube::Unstructured& obj) {
  Remember(kube::ObjectKeyOf(obj), obj);
}

void WatchObserver::Remember(const std::string& key, const kube::Unstructured& obj) {
  Known& k = known_[key];
  k.api_version = obj.GetAPIVersion();
  k.kind = obj.GetKind();
  k.name = obj.GetName();
  k.ns = obj.GetNamespace();
  k.uid = obj.GetUID();
  k.resource_version = obj.GetResourceVersion();
}

bool WatchObserver::Watched(kube::WatchEvent& e) {
  if (!r_->Admits(e)) return false;
  Status s;
  if (e.type == kube::kWatchAdded) {
    s = Send(e.object, ingest::ADDED);
    if (s.ok()) Remember(e.object);
  } else if (e.type == kube::kWatchModified) {
    s = Send(e.object, ingest::MODIFIED);
    if (s.ok()) Remember(e.object);
  } else if (e.type == kube::kWatchDeleted) {
    s = Send(e.object, ingest::DELETED);
    if (s.ok()) known_.erase(kube::ObjectKeyOf(e.object));
  }
  // A failed send leaves known_ as it was, yet the event counts as taken and is not retried. After
  // a failed DELETED the entry remains, so the next complete listing without the object sends the
  // deletion.
  if (!s.ok()) r_->StoreFailed(e, s);
  return true;
}

Status WatchObserver::ListItem(kube::Unstructured& item) {
  // Listed counts as present even when it cannot be converted.
  std::string key = kube::ObjectKeyOf(item);
  seen_.insert(key);
  // Does not go through Send, because the two failures differ here: an object that cannot be
  // converted is logged and skipped, while a stop ends the listing.
  auto ev = ToEvent(resource_, item, ingest::RESYNC);
  if (!ev.ok()) {
    log_.WithField("resource", ResourceText(resource_))
        .Errorf("Error while converting obj to sync event: %s", ev.status().message().c_str());
    return {};
  }
  if (stop_ctx_.Done() || !events_->Send(std::move(*ev), stop_ctx_)) return StopError();
  Remember(key, item);
  return {};
}

void WatchObserver::ListedUndecodable(const kube::Unstructured& identity) {
  std::string key = kube::ObjectKeyOf(identity);
  seen_.insert(key);
  // Remembered although nothing was sent, so that its absence from a later listing is still
  // reported as DELETED.
  Remember(key, identity);
}

// Drops keys left by a listing that broke off. If "a" stayed from an older snapshot while the new
// one holds only "b", the deletion of "a" would be missed.
void WatchObserver::ListStarted() { seen_.clear(); }

void WatchObserver::ListCompleted() {
  // Whatever the complete listing did not hold was deleted while no watch
  // reported it.
  for (auto it = known_.begin(); it != known_.end();) {
    // With "a" and "b" known and only "b" seen, "b" is kept and "a" is sent as DELETED, then
    // forgotten.
    if (seen_.count(it->first) != 0) {
      ++it;
      continue;
    }
    const Known& k = it->second;
    kube::Json meta = {{"name", k.name}, {"uid", k.uid}, {"resourceVersion", k.resource_version}};
    // Left out for objects without a namespace, rather than sent as an empty string.
    if (!k.ns.empty()) meta["namespace"] = k.ns;
    kube::Unstructured gone(
        kube::Json{{"apiVersion", k.api_version}, {"kind", k.kind}, {"metadata", meta}});
    if (!Send(gone, ingest::DELETED).ok()) return;  // stopped: the next listing sends it
    // Ends the life of the entry `k` refers to; erase returns the next position, so the loop goes
    // on from there.
    it = known_.erase(it);
  }
  seen_.clear();
}

}  // namespace agent::pkg::sync_agent::observer
