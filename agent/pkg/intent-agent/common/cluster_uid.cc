/*
 * Supplies the cluster UID from the stack configuration, by a time-limited read of the API server
 * or from a watched copy, and stores a changed value in the caller's string. WatchClusterUID
 * builds the cache, registers it with the manager and returns a closure, which is the kind of
 * source that RefreshClusterUID calls. That closure falls through to the direct read whenever the
 * cache has no answer, so it can be used before the watch has listed.
 */
#include "agent/pkg/intent-agent/common/cluster_uid.h"

#include <utility>

#include "extension-framework/pkg/clustermetadata/clustermetadata.h"
#include "platform/kube/pod_namespace.h"

namespace agent::pkg::intent_agent::common {

using platform::Result;
using platform::Status;

Result<std::string> GetLatestClusterUID(const platform::Context& ctx,
                                        std::shared_ptr<platform::kube::Client> client) {
  auto ns = platform::kube::GetPodNamespace();
  if (!ns.ok()) return Status::Wrap("failed to get pod namespace, ", ns.status());
  // Checked after the namespace, so with both missing the caller sees the namespace error.
  if (!client) {
    return Status::Wrap("failed to get agent details, ", Status::Error("no Kubernetes client"));
  }
  auto [read_ctx, cancel] = platform::WithTimeout(ctx, kClusterUIDReadTimeout);
  auto reader = extension_framework::pkg::clustermetadata::NewMetadataReader(std::move(client));
  auto agent = extension_framework::pkg::clustermetadata::GetAgentDetails(read_ctx, *reader, *ns);
  cancel();
  if (!agent.ok()) return Status::Wrap("failed to get agent details, ", agent.status());
  return agent->uid;
}

namespace {

namespace clustermetadata = extension_framework::pkg::clustermetadata;

const platform::kube::RESTMapping kConfigMaps{
    {"", "v1", "configmaps"}, {"", "v1", "ConfigMap"}, platform::kube::kRESTScopeNamespace};

}  // namespace

// `ns_` is declared before `informer_` and so is already set when the scope reads it; the
// parameter `ns` has been moved from by then.
StackConfigCache::StackConfigCache(std::shared_ptr<platform::kube::Client> client, std::string ns,
                                   platform::log_::KVLogger log)
    : ns_(std::move(ns)),
      informer_(std::make_unique<platform::manager::Informer>(
          std::move(client), kConfigMaps, std::move(log),
          platform::manager::InformerScope{
              ns_, std::string("metadata.name=") + clustermetadata::kStackConfigMapName})) {}

Status StackConfigCache::Start(const platform::Context& ctx) {
  informer_->Run(ctx);
  return {};
}

std::optional<std::string> StackConfigCache::ClusterUID() const {
  if (!informer_->HasSynced()) return std::nullopt;
  auto cm = informer_->GetByKey(ns_ + "/" + clustermetadata::kStackConfigMapName);
  if (!cm) return std::nullopt;
  // A config map with an empty UID gives an optional holding "", not nullopt, so CachedClusterUID
  // returns the empty string instead of reading directly.
  return clustermetadata::AgentConfigFromConfigMap(*cm).uid;
}

UpdateClusterMetadataFunc CachedClusterUID(std::shared_ptr<const StackConfigCache> cache) {
  return [cache = std::move(cache)](
             const platform::Context& ctx,
             std::shared_ptr<platform::kube::Client> client) -> Result<std::string> {
    if (cache) {
      // The namespace is looked up again, as the direct read does.
      auto ns = platform::kube::GetPodNamespace();
      // A failed lookup also falls through, and GetLatestClusterUID then reports the namespace
      // error.
      if (ns.ok() && *ns == cache->Namespace()) {
        if (auto uid = cache->ClusterUID()) return *std::move(uid);
      }
    }
    return GetLatestClusterUID(ctx, std::move(client));
  };
}

Result<UpdateClusterMetadataFunc> WatchClusterUID(platform::manager::Manager& mgr) {
  auto ns = platform::kube::GetPodNamespace();
  if (!ns.ok()) return CachedClusterUID(nullptr);
  auto cache = std::make_shared<StackConfigCache>(mgr.GetAPIClient(), *ns,
                                                  mgr.GetLogger().WithName("stack-config-cache"));
  // The manager and the returned closure share ownership of the cache.
  if (Status s = mgr.Add(cache); !s.ok()) return s;
  return CachedClusterUID(cache);
}

Status RefreshClusterUID(const platform::Context& ctx, const UpdateClusterMetadataFunc& source,
                         std::shared_ptr<platform::kube::Client> client, std::string* held,
                         const platform::log_::KVLogger& log) {
  // Calling an empty std::function would throw.
  if (!source) return {};
  auto uid = source(ctx, std::move(client));
  if (!uid.ok()) return uid.status();
  if (uid->empty()) {
    Status empty = Status::Error(kClusterUIDEmpty);
    log.Error(empty, "updating clusterUID");
    return empty;
  }
  if (*uid != *held) {
    // Logged before the assignment, while `*held` still has the old UID and `*uid` has not been
    // moved from.
    log.Info("updating to new clusterUID", "oldClusterUID", *held, "newClusterUID", *uid);
    *held = std::move(*uid);
  }
  return {};
}

}  // namespace agent::pkg::intent_agent::common
