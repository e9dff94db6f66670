#include "agent/cmd/agent/interim.h"

#include "extension-framework/pkg/clustermetadata/clustermetadata.h"
#include "platform/kube/pod_namespace.h"

namespace agent::cmd::agent {

platform::Result<std::string> GetLatestClusterUID(const platform::Context& ctx,
                                                  std::shared_ptr<platform::kube::Client> client) {
  auto ns = platform::kube::GetPodNamespace();
  if (!ns.ok()) return platform::Status::Wrap("failed to get pod namespace, ", ns.status());
  auto reader = extension_framework::pkg::clustermetadata::NewMetadataReader(std::move(client));
  auto agent = extension_framework::pkg::clustermetadata::GetAgentDetails(ctx, *reader, *ns);
  if (!agent.ok()) return platform::Status::Wrap("failed to get agent details, ", agent.status());
  return agent->UID;
}

}  // namespace agent::cmd::agent
