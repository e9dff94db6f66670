#include "agent/pkg/updater-agent/collectors/node/node.h"

#include "platform/kube/quantity.h"

namespace agent::pkg::updater_agent::collectors::node {

extensions::pkg::apis::clusters::v1alpha1::ClusterMetadata CollectNodeInformation(
    const std::vector<platform::kube::Unstructured>& nodes) {
  extensions::pkg::apis::clusters::v1alpha1::ClusterMetadata md;
  for (const auto& n : nodes) {
    if (auto cpu = n.NestedString({"status", "capacity", "cpu"})) {
      if (auto q = platform::kube::Quantity::Parse(*cpu); q.ok()) md.vcpu_count += q->MilliValue();
    }
    if (auto mem = n.NestedString({"status", "capacity", "memory"})) {
      if (auto q = platform::kube::Quantity::Parse(*mem); q.ok()) {
        md.physical_memory += q->Value() / 1048576;
      }
    }
    md.kube_server_version = n.NestedString({"status", "nodeInfo", "kubeletVersion"}).value_or("");
  }
  return md;
}

}  // namespace agent::pkg::updater_agent::collectors::node
