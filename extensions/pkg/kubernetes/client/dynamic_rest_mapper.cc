/*
 * Answers REST mapping queries from a snapshot of the server's discovery data and refreshes it
 * when a kind is not found. Each public query goes through Lookup, which asks the current snapshot
 * and, on a no-match error, has ReloadOnError wait and call Reload before asking again. The
 * snapshot pointer is the state shared between threads, and a mutex guards its reads and swaps.
 */
#include "extensions/pkg/kubernetes/client/dynamic_rest_mapper.h"

#include <thread>

namespace extensions::pkg::kubernetes::client {

using platform::Result;
using platform::Status;
namespace kube = platform::kube;

DynamicRESTMapper::DynamicRESTMapper(std::shared_ptr<kube::DiscoveryClient> d, int max_retries,
                                     platform::log_::KVLogger log, SleepFunc sleep)
    : discovery_(std::move(d)),
      max_retries_(max_retries),
      log_(std::move(log)),
      sleep_(std::move(sleep)) {
  // An empty function means real sleeping; passing one in lets a caller control the waits between
  // reloads.
  if (!sleep_) sleep_ = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
}

Result<std::shared_ptr<DynamicRESTMapper>> DynamicRESTMapper::New(
    std::shared_ptr<kube::Client> client, int max_retries, platform::log_::KVLogger log,
    SleepFunc sleep) {
  if (!client) return Status::Error("no Kubernetes client given");
  auto d = std::make_shared<kube::DiscoveryClient>(std::move(client));
  std::shared_ptr<DynamicRESTMapper> m(
      new DynamicRESTMapper(std::move(d), max_retries, std::move(log), std::move(sleep)));
  // The first snapshot is loaded before the mapper is handed out, so Delegate does not return null
  // to a lookup.
  if (Status s = m->Reload(); !s.ok()) return s;
  return m;
}

Status DynamicRESTMapper::Reload() {
  std::vector<kube::APIGroup> groups;
  std::vector<kube::APIResourceList> resources;
  Status s =
      discovery_->ServerGroupsAndResources(platform::Context::Background(), &groups, &resources);
  // Groups that failed (an aggregated server that is down) leave their
  // kinds unknown; the rest of the snapshot is still good.
  if (!s.ok() && s.Find<kube::GroupDiscoveryFailedError>() == nullptr) return s;
  if (!s.ok()) log_.Info("partial discovery", "error", s);
  // The new mapper is built before the lock is taken, so lookups continue on the old snapshot
  // during the slow discovery calls. If discovery fails outright, the old snapshot stays in place.
  auto next = kube::NewDiscoveryRESTMapper(groups, resources);
  std::lock_guard<std::mutex> l(mux_);
  delegate_ = std::move(next);
  return Status();
}

// Returns a shared pointer by value, so a snapshot in use survives a concurrent Reload that
// replaces it.
std::shared_ptr<kube::RESTMapper> DynamicRESTMapper::Delegate() {
  std::lock_guard<std::mutex> l(mux_);
  return delegate_;
}

// Returns true only if a fresh snapshot is in place and the query is worth repeating. Errors other
// than an unknown kind return false at once, since reloading would not help them.
bool DynamicRESTMapper::ReloadOnError(const Status& err, int remaining) {
  if (remaining == 0 || !kube::IsNoKindMatchItself(err)) return false;
  // The wait grows with each attempt. With max_retries_ at 3, remaining runs 3, 2, 1 and gives
  // 500, 1000 and 1500 ms.
  sleep_(std::chrono::milliseconds((max_retries_ - remaining + 1) * 500));
  if (Status s = Reload(); !s.ok()) {
    log_.Error(s, "reloading the REST mapper");
    return false;
  }
  return true;
}

// Runs f once, then again after each successful reload, so 3 retries allow up to four calls. If a
// reload fails, the caller gets the original lookup error, not the reload error.
template <typename T, typename F>
Result<T> DynamicRESTMapper::Lookup(F f) {
  Result<T> r = f(*Delegate());
  int remaining = max_retries_;
  while (!r.ok() && ReloadOnError(r.status(), remaining)) {
    // Delegate must be called again here; keeping the earlier pointer would repeat the query on
    // the stale snapshot.
    r = f(*Delegate());
    --remaining;
  }
  return r;
}

// As in the queries below, capturing by reference is fine because Lookup finishes with the lambda
// before returning. It may run several times, so it must not consume its arguments.
Result<kube::GroupVersionKind> DynamicRESTMapper::KindFor(const kube::GroupVersionResource& res) {
  return Lookup<kube::GroupVersionKind>([&](kube::RESTMapper& m) { return m.KindFor(res); });
}
Result<std::vector<kube::GroupVersionKind>> DynamicRESTMapper::KindsFor(
    const kube::GroupVersionResource& res) {
  return Lookup<std::vector<kube::GroupVersionKind>>(
      [&](kube::RESTMapper& m) { return m.KindsFor(res); });
}
Result<kube::RESTMapping> DynamicRESTMapper::RESTMappingFor(
    const kube::GroupKind& gk, const std::vector<std::string>& versions) {
  return Lookup<kube::RESTMapping>(
      [&](kube::RESTMapper& m) { return m.RESTMappingFor(gk, versions); });
}
Result<std::vector<kube::RESTMapping>> DynamicRESTMapper::RESTMappings(
    const kube::GroupKind& gk, const std::vector<std::string>& versions) {
  return Lookup<std::vector<kube::RESTMapping>>(
      [&](kube::RESTMapper& m) { return m.RESTMappings(gk, versions); });
}
Result<kube::GroupVersionResource> DynamicRESTMapper::ResourceFor(
    const kube::GroupVersionResource& in) {
  return Lookup<kube::GroupVersionResource>([&](kube::RESTMapper& m) { return m.ResourceFor(in); });
}
Result<std::string> DynamicRESTMapper::ResourceSingularizer(const std::string& resource) {
  return Lookup<std::string>([&](kube::RESTMapper& m) { return m.ResourceSingularizer(resource); });
}
Result<std::vector<kube::GroupVersionResource>> DynamicRESTMapper::ResourcesFor(
    const kube::GroupVersionResource& in) {
  return Lookup<std::vector<kube::GroupVersionResource>>(
      [&](kube::RESTMapper& m) { return m.ResourcesFor(in); });
}

}  // namespace extensions::pkg::kubernetes::client
