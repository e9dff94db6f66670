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
  if (!client) {
    return Status::Wrap("failed to get agent details, ", Status::Error("no Kubernetes client"));
  }
  auto [read_ctx, cancel] = platform::WithTimeout(ctx, kClusterUIDReadTimeout);
  auto reader = extension_framework::pkg::clustermetadata::NewMetadataReader(std::move(client));
  auto agent = extension_framework::pkg::clustermetadata::GetAgentDetails(read_ctx, *reader, *ns);
  cancel();
  if (!agent.ok()) return Status::Wrap("failed to get agent details, ", agent.status());
  return agent->UID;
}

Status RefreshClusterUID(const platform::Context& ctx, const UpdateClusterMetadataFunc& source,
                         std::shared_ptr<platform::kube::Client> client, std::string* held,
                         const platform::log_::KVLogger& log) {
  if (!source) return {};
  auto uid = source(ctx, std::move(client));
  if (!uid.ok()) return uid.status();
  if (uid->empty()) {
    Status empty = Status::Error(kClusterUIDEmpty);
    log.Error(empty, "updating clusterUID");
    return empty;
  }
  if (*uid != *held) {
    log.Info("updating to new clusterUID", "oldClusterUID", *held, "newClusterUID", *uid);
    *held = std::move(*uid);
  }
  return {};
}

}  // namespace agent::pkg::intent_agent::common
