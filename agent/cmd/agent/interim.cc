#include "agent/cmd/agent/interim.h"

#include "extension-framework/pkg/pelagon/pod_namespace.h"

namespace agent::cmd::agent {

platform::Result<std::string> GetLatestClusterUID(const platform::Context& ctx,
                                                  platform::kube::Client& client) {
  auto ns = extension_framework::pkg::pelagon::GetPodNamespace();
  if (!ns.ok()) return platform::Status::Wrap("failed to get pod namespace, ", ns.status());
  auto cm = client.Get(ctx, {"", "v1", "configmaps"}, *ns, "stack-config");
  if (!cm.ok()) return platform::Status::Wrap("failed to get agent details, ", cm.status());
  return cm->NestedString({"data", "resource_uid"}).value_or("");
}

}  // namespace agent::cmd::agent
