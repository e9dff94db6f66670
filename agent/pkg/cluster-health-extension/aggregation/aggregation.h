#ifndef AGENT_PKG_CLUSTER_HEALTH_EXTENSION_AGGREGATION_AGGREGATION_H_
#define AGENT_PKG_CLUSTER_HEALTH_EXTENSION_AGGREGATION_AGGREGATION_H_

// The middle stage of the health pipeline: rates the control-plane
// component statuses, sums the cluster's totals and decides its overall
// health from the source stage's output.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/cluster-health-extension/config/config.h"
#include "agent/pkg/cluster-health-extension/types/types.h"
#include "platform/log/logger.h"

namespace agent::pkg::cluster_health_extension::aggregation {

using types::Quantity;

// Overall health values; this stage produces only the first four.
enum Health : int32_t {
  HealthUnspecified = 0,
  HEALTHY = 1,
  WARNING = 2,
  UNHEALTHY = 3,
  DISCONNECTED = 4,
  OVERLIMIT = 5,
};

struct Timestamp {
  int64_t Seconds = 0;
  int32_t Nanos = 0;
};

struct OverallHealth {
  Health Status = HealthUnspecified;
  std::string Message;
  // Absent until a decision is made.
  std::optional<Timestamp> Timestamp_;
};

struct ClusterResources {
  Quantity Requests;
  Quantity Capacity;
  Quantity Allocatable;
};
using ClusterCPU = ClusterResources;
using ClusterMemory = ClusterResources;

inline constexpr char kNoNodeDataErr[] =
    "aggregated stage failed to calculate for cluster due to no node data";

struct ResourceCluster {
  OverallHealth OverallHealth_;
  ClusterCPU CPU;
  ClusterMemory Memory;
  uint64_t NodeCount = 0;
  uint64_t WorkerNodeCount = 0;
  uint64_t ControlPlaneNodeCount = 0;
  // All pods on the nodes.
  uint64_t TotalPodCount = 0;
  // Pods neither Succeeded nor Failed.
  uint64_t PodCount = 0;
  uint64_t Timestamp = 0;
  std::string RID;
  std::string Err;
};

struct ResourceComponentStatus {
  types::ComponentStatus ComponentStatus;
  // "True", "False", "Unknown" or "Unsupported".
  std::string Status;
  std::string Message;
};

struct ResourceComponentStatuses {
  // Absent when the source had no component-status list.
  std::optional<std::vector<ResourceComponentStatus>> List;
  std::string Err;
};

// The stage's output; the maps and the list are the source output's own.
struct Output {
  std::map<std::string, types::Node>* Nodes = nullptr;
  std::map<std::string, types::Namespace>* Namespaces = nullptr;
  std::shared_ptr<ResourceComponentStatuses> ComponentStatus;
  std::vector<types::Workload>* Workloads = nullptr;
  std::shared_ptr<ResourceCluster> Cluster;
};

struct Input {
  types::Output* SourceOutput = nullptr;
  types::CloudProvider CloudProvider = types::UNKNOWN;
  std::string ClusterType;
  std::shared_ptr<config::HealthConfig> Config;
};

class Aggregation : public types::StageContract<Output> {};

class Stage : public Aggregation {
 public:
  Stage(platform::log_::Logger log, Input input, bool enable_workload, platform::Context exit);

  void Cleanup() override;
  Output* GetOutput() override;
  // Fails only with "no source output to process".
  platform::Status Run(const platform::Context& ctx) override;

  std::string Name = "Aggregation";

 private:
  std::shared_ptr<ResourceComponentStatuses> createComponentStatusAggObject();
  void processCluster();
  void calculateClusterHealth();
  std::string clusterID() const;

  platform::Context exit_;
  Input input_;
  Output output_;
  bool enableWorkload_;
  platform::log_::Logger log_;
};

std::unique_ptr<Stage> NewAggregationStage(platform::log_::Logger log, Input input,
                                           bool enable_workload, platform::Context exit);

// The rules, exposed for their tables of cases.
std::string evaluateConditionStatus(const platform::log_::Logger& log,
                                    types::CloudProvider provider, const std::string& name,
                                    const std::string& version, const std::string& status);
std::string getUserFriendlyMsg(types::CloudProvider provider, const std::string& name,
                               const std::string& version, const std::string& type,
                               const std::string& status, const std::string& message,
                               const std::string& error);
bool isUnsupportedCloudProvider(types::CloudProvider provider, const std::string& name);
bool isUnsupportedKubeServerVersion(const std::string& version);
std::string calculateUnknownOrUnhealthyClusterHealthMessage(int32_t cs, int32_t n,
                                                            const std::string& state);
std::string calculateWarningClusterHealthMessage(int32_t unknown, int32_t unhealthy,
                                                 int32_t warning);

const std::map<types::CloudProvider, std::vector<std::string>>& getUnsupportedCloudProviderList();
const std::vector<std::string>& getUnsupportedKubeServerVersionList();

}  // namespace agent::pkg::cluster_health_extension::aggregation

#endif  // AGENT_PKG_CLUSTER_HEALTH_EXTENSION_AGGREGATION_AGGREGATION_H_
