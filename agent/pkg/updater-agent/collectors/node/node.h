#ifndef AGENT_PKG_UPDATER_AGENT_COLLECTORS_NODE_NODE_H_
#define AGENT_PKG_UPDATER_AGENT_COLLECTORS_NODE_NODE_H_

// The CPU and memory totals of a list of nodes, as the Agent resource
// reports them.

#include <cstdint>
#include <vector>

#include "extensions/pkg/apis/clusters/v1alpha1/types.h"
#include "platform/kube/unstructured.h"

namespace agent::pkg::updater_agent::collectors::node {

// a + b, held at the 64-bit limits instead of overflowing: a node may
// publish any capacity (a virtual node "9E" CPUs), and one such node must
// not turn the cluster's total negative.
int64_t SaturatingAdd(int64_t a, int64_t b);

// VcpuCount: the "cpu" capacities in millicores; PhysicalMemory: the
// "memory" capacities in MiB, each node's rounded down; KubeServerVersion:
// the kubelet version of the last node. Unreadable capacities count as 0;
// the sums saturate.
extensions::pkg::apis::clusters::v1alpha1::ClusterMetadata CollectNodeInformation(
    const std::vector<platform::kube::Unstructured>& nodes);

}  // namespace agent::pkg::updater_agent::collectors::node

#endif  // AGENT_PKG_UPDATER_AGENT_COLLECTORS_NODE_NODE_H_
