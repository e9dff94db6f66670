#include "platform/kube/dynamic_rest_mapper.h"

namespace platform::kube {

DynamicRESTMapper::DynamicRESTMapper(std::shared_ptr<DiscoveryClient> d,
                                     DynamicRESTMapperOptions opts)
    : discovery_(std::move(d)), opts_(std::move(opts)) {
  if (!opts_.sleep) {
    opts_.sleep = [](const Context& ctx, std::chrono::milliseconds d) { ctx.WaitFor(d); };
  }
}

Result<std::shared_ptr<DynamicRESTMapper>> DynamicRESTMapper::New(const Context& ctx,
                                                                  std::shared_ptr<Client> client,
                                                                  DynamicRESTMapperOptions opts) {
  if (!client) return Status::Error("no Kubernetes client given");
  auto d = std::make_shared<DiscoveryClient>(std::move(client), opts.log);
  bool lazy = opts.load_on_first_use;
  std::shared_ptr<DynamicRESTMapper> m(new DynamicRESTMapper(std::move(d), std::move(opts)));
  if (!lazy) {
    if (auto d = m->Delegate(ctx); !d.ok()) return d.status();
  }
  return m;
}

Status DynamicRESTMapper::Reload(const Context& ctx) { return Refresh(ctx, std::nullopt); }

Status DynamicRESTMapper::Refresh(const Context& ctx, std::optional<uint64_t> seen) {
  return discovery_->Refresh(ctx, seen).status();
}

Result<DynamicRESTMapper::Snapshot> DynamicRESTMapper::Delegate(const Context& ctx) {
  // Partial snapshots serve: groups that failed (an aggregated server that
  // is down) leave their kinds unknown, and a miss reads again.
  auto snap = discovery_->Snapshot(ctx, /*partial_ok=*/true);
  if (!snap.ok()) return snap.status();
  {
    std::lock_guard<std::mutex> l(mux_);
    if (delegate_ && generation_ == (*snap)->generation) return Snapshot{delegate_, generation_};
  }
  if (!(*snap)->error.ok()) opts_.log.Info("partial discovery", "error", (*snap)->error);
  auto next = NewDiscoveryRESTMapper((*snap)->groups, (*snap)->resources);
  std::lock_guard<std::mutex> l(mux_);
  // Another lookup may have built a newer one meanwhile.
  if (!delegate_ || generation_ < (*snap)->generation) {
    delegate_ = std::move(next);
    generation_ = (*snap)->generation;
  }
  return Snapshot{delegate_, generation_};
}

bool DynamicRESTMapper::ReloadOnError(const Context& ctx, const Status& err, int remaining,
                                      uint64_t seen) {
  if (remaining == 0 || !IsNoKindMatchItself(err)) return false;
  opts_.sleep(ctx, (opts_.max_retries - remaining + 1) * opts_.retry_step);
  if (ctx.Done()) return false;
  if (Status s = Refresh(ctx, seen); !s.ok()) {
    opts_.log.Error(s, "reloading the REST mapper");
    return false;
  }
  return true;
}

template <typename T, typename F>
Result<T> DynamicRESTMapper::Lookup(const Context& ctx, F f) {
  auto d = Delegate(ctx);
  if (!d.ok()) return d.status();
  Result<T> r = f(*d->mapper);
  int remaining = opts_.max_retries;
  while (!r.ok() && ReloadOnError(ctx, r.status(), remaining, d->generation)) {
    d = Delegate(ctx);
    if (!d.ok()) return d.status();
    r = f(*d->mapper);
    --remaining;
  }
  return r;
}

Result<GroupVersionKind> DynamicRESTMapper::KindFor(const Context& ctx,
                                                    const GroupVersionResource& res) {
  return Lookup<GroupVersionKind>(ctx, [&](RESTMapper& m) { return m.KindFor(ctx, res); });
}
Result<std::vector<GroupVersionKind>> DynamicRESTMapper::KindsFor(const Context& ctx,
                                                                  const GroupVersionResource& res) {
  return Lookup<std::vector<GroupVersionKind>>(ctx,
                                               [&](RESTMapper& m) { return m.KindsFor(ctx, res); });
}
Result<RESTMapping> DynamicRESTMapper::RESTMappingFor(const Context& ctx, const GroupKind& gk,
                                                      const std::vector<std::string>& versions) {
  return Lookup<RESTMapping>(ctx,
                             [&](RESTMapper& m) { return m.RESTMappingFor(ctx, gk, versions); });
}
Result<std::vector<RESTMapping>> DynamicRESTMapper::RESTMappings(
    const Context& ctx, const GroupKind& gk, const std::vector<std::string>& versions) {
  return Lookup<std::vector<RESTMapping>>(
      ctx, [&](RESTMapper& m) { return m.RESTMappings(ctx, gk, versions); });
}
Result<GroupVersionResource> DynamicRESTMapper::ResourceFor(const Context& ctx,
                                                            const GroupVersionResource& in) {
  return Lookup<GroupVersionResource>(ctx, [&](RESTMapper& m) { return m.ResourceFor(ctx, in); });
}
Result<std::string> DynamicRESTMapper::ResourceSingularizer(const Context& ctx,
                                                            const std::string& resource) {
  return Lookup<std::string>(ctx,
                             [&](RESTMapper& m) { return m.ResourceSingularizer(ctx, resource); });
}
Result<std::vector<GroupVersionResource>> DynamicRESTMapper::ResourcesFor(
    const Context& ctx, const GroupVersionResource& in) {
  return Lookup<std::vector<GroupVersionResource>>(
      ctx, [&](RESTMapper& m) { return m.ResourcesFor(ctx, in); });
}

}  // namespace platform::kube
