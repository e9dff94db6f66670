#ifndef AGENT_PKG_INTENT_AGENT_COMMON_CLUSTER_UID_H_
#define AGENT_PKG_INTENT_AGENT_COMMON_CLUSTER_UID_H_

// The cluster UID as the stack configuration holds it, and the refresh step
// that the intent-agent reconcilers and the cleaner run before they act, so
// that the UID they compare and stamp follows the stack configuration.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/log/kv.h"
#include "platform/manager/informer.h"
#include "platform/manager/manager.h"
#include "platform/manager/runnable.h"
#include "platform/status/status.h"

namespace agent::pkg::intent_agent::common {

// A source of the cluster UID, given a call context and a Kubernetes client.
using UpdateClusterMetadataFunc = std::function<platform::Result<std::string>(
    const platform::Context&, std::shared_ptr<platform::kube::Client>)>;

// How long one read of the stack configuration may take.
inline constexpr std::chrono::seconds kClusterUIDReadTimeout{10};

// The "resource_uid" of the config map "stack-config" in the pod namespace
// (possibly empty). It is one read of that object from the API server,
// bounded by kClusterUIDReadTimeout, so it needs only read access to the
// agent's own namespace. "failed to get pod namespace, " or "failed to get
// agent details, " before the cause.
platform::Result<std::string> GetLatestClusterUID(const platform::Context& ctx,
                                                  std::shared_ptr<platform::kube::Client> client);

// The stack configuration of one namespace as a list and watch of its one
// config map keeps it, so that a refresh need not ask the API server each
// time. Like the manager's caches it answers with what it last heard while
// its watch is re-established. Needs list and watch of config maps in that
// namespace; without them it never lists, and every refresh reads directly.
class StackConfigCache : public platform::manager::Runnable {
 public:
  StackConfigCache(std::shared_ptr<platform::kube::Client> client, std::string ns,
                   platform::log_::KVLogger log);

  // Follows the config map until `ctx` ends, listing anew after errors.
  platform::Status Start(const platform::Context& ctx) override;
  // On every replica, so that a newly elected one has it at hand.
  bool NeedLeaderElection() const override { return false; }

  const std::string& Namespace() const { return ns_; }
  // The config map's "resource_uid" (possibly empty) once the watch has
  // listed; nullopt before that and while there is no such config map.
  std::optional<std::string> ClusterUID() const;

 private:
  std::string ns_;
  std::unique_ptr<platform::manager::Informer> informer_;
};

// GetLatestClusterUID answered by `cache` when it holds the config map of
// the pod namespace as looked up now, else by the direct read (also when
// `cache` is null). Errors and an empty UID are as GetLatestClusterUID's.
UpdateClusterMetadataFunc CachedClusterUID(std::shared_ptr<const StackConfigCache> cache);

// The intent agent's cluster-UID source: a StackConfigCache of the pod
// namespace that `mgr` runs, behind CachedClusterUID. Without a pod
// namespace now, there is no cache and each refresh reads (and fails) as
// GetLatestClusterUID does.
platform::Result<UpdateClusterMetadataFunc> WatchClusterUID(platform::manager::Manager& mgr);

// The error of a refresh that read an empty UID.
inline constexpr char kClusterUIDEmpty[] = "clusterUID is empty";

// Reads the UID through `source` and keeps it in `*held` when it changed
// ("updating to new clusterUID"). Without a source nothing happens. The
// source's error comes back unchanged; an empty UID is logged and returned
// as "clusterUID is empty"; either way `*held` is left as it was.
platform::Status RefreshClusterUID(const platform::Context& ctx,
                                   const UpdateClusterMetadataFunc& source,
                                   std::shared_ptr<platform::kube::Client> client,
                                   std::string* held, const platform::log_::KVLogger& log);

}  // namespace agent::pkg::intent_agent::common

#endif  // AGENT_PKG_INTENT_AGENT_COMMON_CLUSTER_UID_H_
