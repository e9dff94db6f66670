#include "agent/pkg/setup/manager.h"

#include <typeinfo>

#include "agent/pkg/intent-agent/kind/crd_trim.h"
#include "agent/pkg/intent-agent/kind/keeper.h"
#include "platform/deployment/deployment.h"
#include "platform/status/catch.h"

namespace agent::pkg::setup {

using platform::Status;

platform::manager::ManagerOptions StartupManagerOptions(
    std::shared_ptr<platform::manager::Scheme> scheme, const std::string& metrics_bind_address,
    bool enable_leader_election, platform::manager::NewCacheFunc new_cache) {
  platform::manager::ManagerOptions o;
  o.leader_election_id = "agent." + std::string(platform::deployment::kProductAPIDomain);
  o.scheme = std::move(scheme);
  o.metrics_bind_address = metrics_bind_address;
  o.new_cache = std::move(new_cache);
  o.leader_election = enable_leader_election;
  o.trims = CacheTrims();
  return o;
}

std::map<platform::kube::GroupVersionKind, platform::manager::TrimFunc> CacheTrims() {
  return {{intent_agent::kind::kCRDGVK, intent_agent::kind::TrimCRD}};
}

platform::Result<ManagerSet> SetupManager(const platform::kube::ClientConfig& config,
                                          const platform::manager::ManagerOptions& opts) {
  // A construction step that throws is reported, never a crash.
  return platform::CatchAll("panic: ", [&]() -> platform::Result<ManagerSet> {
    platform::manager::ManagerOptions o = opts;
    if (!o.mapper_provider) {
      o.mapper_provider = [log = o.logger](std::shared_ptr<platform::kube::Client> c)
          -> platform::Result<std::shared_ptr<platform::kube::RESTMapper>> {
        auto m = platform::manager::NewRESTMapper(std::move(c), log.WithName("rest-mapper"));
        if (!m.ok()) return m.status();
        return std::shared_ptr<platform::kube::RESTMapper>(*m);
      };
    }
    o.cache_unstructured = true;
    o.skip_name_validation = true;

    // The manager's client carries every informer's list and watch and the
    // controllers' reads, most of them at start-up; the client default of 5
    // a second (burst 10) made start-up wait on its own limit. This is what
    // the Go controller tools use today.
    platform::kube::ClientConfig c = config;
    if (c.qps == 0) {
      c.qps = kManagerQPS;
      c.burst = kManagerBurst;
    }
    auto mgr = platform::manager::Manager::New(c, std::move(o));
    if (!mgr.ok()) return Status::Wrap("error starting manager: ", mgr.status());

    auto cache = (*mgr)->GetCache();
    auto removable = std::dynamic_pointer_cast<platform::manager::RemovableCache>(cache);
    if (!removable) {
      const auto& c = *cache;
      return Status::Error(std::string("expected dynamic cache, got: ") + typeid(c).name());
    }
    auto wm = std::make_shared<platform::manager::WatchManager>(
        removable, (*mgr)->GetLogger().WithName("watch-manager"));
    if (auto s = (*mgr)->Add(wm); !s.ok()) {
      return Status::Wrap("register watch manager with the manager: ", s);
    }
    return ManagerSet{std::move(*mgr), std::move(wm)};
  });
}

}  // namespace agent::pkg::setup
