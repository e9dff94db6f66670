#ifndef AGENT_PKG_SETUP_MANAGER_H_
#define AGENT_PKG_SETUP_MANAGER_H_

// Creation of the controller manager and of the dynamic watch manager that
// runs inside it.

#include <map>
#include <memory>
#include <string>

#include "platform/kube/config.h"
#include "platform/manager/manager.h"
#include "platform/manager/watch_manager.h"

namespace agent::pkg::setup {

// The option fields start-up fills: the leader-election identity ("agent."
// followed by the product API domain), the scheme, the metrics bind address,
// the cache constructor (empty: the ordinary cache; start-up passes the
// informer cache function here once the control-plane informer exists) and
// the leader-election switch, and CacheTrims.
platform::manager::ManagerOptions StartupManagerOptions(
    std::shared_ptr<platform::manager::Scheme> scheme, const std::string& metrics_bind_address,
    bool enable_leader_election, platform::manager::NewCacheFunc new_cache = {});

// What the manager's cache keeps of the kinds that the process reads only in
// part: each CRD of the cluster is cached for the discovery controller, which
// reads a few fields of it and none of its schema.
std::map<platform::kube::GroupVersionKind, platform::manager::TrimFunc> CacheTrims();

struct ManagerSet {
  std::unique_ptr<platform::manager::Manager> manager;
  std::shared_ptr<platform::manager::WatchManager> watch_manager;
};

// The manager's client-side rate limit when the configuration sets none.
inline constexpr double kManagerQPS = 20;
inline constexpr int kManagerBurst = 30;

// Copies `opts`, adds the dynamic REST mapper, cached unstructured reads and
// skipped controller-name validation, creates the manager (its client
// limited to kManagerQPS, burst kManagerBurst, unless `config` sets a
// limit), and registers a dynamic watch manager over the manager's cache as
// a runnable. The cache must allow informers to be removed.
platform::Result<ManagerSet> SetupManager(const platform::kube::ClientConfig& config,
                                          const platform::manager::ManagerOptions& opts);

}  // namespace agent::pkg::setup

#endif  // AGENT_PKG_SETUP_MANAGER_H_
