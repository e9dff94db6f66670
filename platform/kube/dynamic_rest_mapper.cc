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
    if (Status s = m->Reload(ctx); !s.ok()) return s;
  }
  return m;
}

Status DynamicRESTMapper::Reload(const Context& ctx) { return Refresh(ctx, std::nullopt); }

Status DynamicRESTMapper::Refresh(const Context& ctx, std::optional<uint64_t> seen) {
  {
    std::unique_lock<std::mutex> l(mux_);
    // Short waits so that a cancelled caller leaves promptly.
    while (loading_) {
      if (ctx.Done()) return ctx.Err();
      loaded_.wait_for(l, std::chrono::milliseconds(20));
    }
    if (seen && *seen != generation_ && delegate_) return Status();
    loading_ = true;
  }
  // Ends the reload on every way out, an exception included: a flag left
  // set would make every later lookup wait for a reload that never ends.
  std::shared_ptr<RESTMapper> next;
  struct EndReload {
    DynamicRESTMapper* m;
    std::shared_ptr<RESTMapper>* next;
    ~EndReload() {
      {
        std::lock_guard<std::mutex> l(m->mux_);
        m->loading_ = false;
        if (*next) {
          m->delegate_ = std::move(*next);
          ++m->generation_;
        }
      }
      m->loaded_.notify_all();
    }
  } end{this, &next};
  std::vector<APIGroup> groups;
  std::vector<APIResourceList> resources;
  Status s = discovery_->ServerGroupsAndResources(ctx, &groups, &resources);
  // Groups that failed (an aggregated server that is down) leave their
  // kinds unknown; the rest of the snapshot is still good.
  bool usable = s.ok() || s.Find<GroupDiscoveryFailedError>() != nullptr;
  if (!s.ok() && usable) opts_.log.Info("partial discovery", "error", s);
  if (usable) next = NewDiscoveryRESTMapper(groups, resources);
  return usable ? Status() : s;
}

Result<DynamicRESTMapper::Snapshot> DynamicRESTMapper::Delegate(const Context& ctx) {
  uint64_t seen;
  {
    std::lock_guard<std::mutex> l(mux_);
    if (delegate_) return Snapshot{delegate_, generation_};
    seen = generation_;
  }
  if (Status s = Refresh(ctx, seen); !s.ok()) return s;
  std::lock_guard<std::mutex> l(mux_);
  if (!delegate_) return Status::Error("no discovery snapshot");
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
