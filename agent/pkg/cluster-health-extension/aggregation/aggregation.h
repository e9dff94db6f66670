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
  kHealthUnspecified = 0,
  kHealthy = 1,
  kWarning = 2,
  kUnhealthy = 3,
  kDisconnected = 4,
  kOverlimit = 5,
};

struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

struct OverallHealth {
  Health status = kHealthUnspecified;
  std::string message;
  // Absent until a decision is made.
  std::optional<Timestamp> timestamp;
};

struct ClusterResources {
  Quantity requests;
  Quantity capacity;
  Quantity allocatable;
};
using ClusterCPU = ClusterResources;
using ClusterMemory = ClusterResources;

inline constexpr char kNoNodeDataErr[] =
    "aggregated stage failed to calculate for cluster due to no node data";

struct ResourceCluster {
  OverallHealth overall_health;
  ClusterCPU cpu;
  ClusterMemory memory;
  uint64_t node_count = 0;
  uint64_t worker_node_count = 0;
  uint64_t control_plane_node_count = 0;
  // All pods on the nodes.
  uint64_t total_pod_count = 0;
  // Pods neither Succeeded nor Failed.
  uint64_t pod_count = 0;
  uint64_t timestamp = 0;
  std::string rid;
  std::string err;
};

struct ResourceComponentStatus {
  types::ComponentStatus component_status;
  // "True", "False", "Unknown" or "Unsupported".
  std::string status;
  std::string message;
};

struct ResourceComponentStatuses {
  // Absent when the source had no component-status list.
  std::optional<std::vector<ResourceComponentStatus>> list;
  std::string err;
};

// The stage's output; the maps and the list are the source output's own.
struct Output {
  std::map<std::string, types::Node>* nodes = nullptr;
  std::map<std::string, types::Namespace>* namespaces = nullptr;
  std::shared_ptr<ResourceComponentStatuses> component_status;
  std::vector<types::Workload>* workloads = nullptr;
  std::shared_ptr<ResourceCluster> cluster;
};

struct Input {
  types::Output* source_output = nullptr;
  types::CloudProvider cloud_provider = types::kUnknown;
  std::string cluster_type;
  std::shared_ptr<config::HealthConfig> config;
};

class Aggregation : public types::StageContract<Output> {};

class Stage : public Aggregation {
 public:
  Stage(platform::log_::Logger log, Input input, bool enable_workload, platform::Context exit);

  void Cleanup() override;
  Output* GetOutput() override;
  // Fails only with "no source output to process".
  platform::Status Run(const platform::Context& ctx) override;

  std::string name = "Aggregation";

 private:
  std::shared_ptr<ResourceComponentStatuses> CreateComponentStatusAggObject();
  void ProcessCluster();
  void CalculateClusterHealth();
  std::string ClusterId() const;

  platform::Context exit_;
  Input input_;
  Output output_;
  platform::log_::Logger log_;
};

std::unique_ptr<Stage> NewAggregationStage(platform::log_::Logger log, Input input,
                                           bool enable_workload, platform::Context exit);

// The rules, exposed for their tables of cases.
std::string EvaluateConditionStatus(const platform::log_::Logger& log,
                                    types::CloudProvider provider, const std::string& name,
                                    const std::string& version, const std::string& status);
std::string GetUserFriendlyMsg(types::CloudProvider provider, const std::string& name,
                               const std::string& version, const std::string& type,
                               const std::string& status, const std::string& message,
                               const std::string& error);
bool IsUnsupportedCloudProvider(types::CloudProvider provider, const std::string& name);
bool IsUnsupportedKubeServerVersion(const std::string& version);
std::string CalculateUnknownOrUnhealthyClusterHealthMessage(int32_t cs, int32_t n,
                                                            const std::string& state);
std::string CalculateWarningClusterHealthMessage(int32_t unknown, int32_t unhealthy,
                                                 int32_t warning);

const std::map<types::CloudProvider, std::vector<std::string>>& GetUnsupportedCloudProviderList();
const std::vector<std::string>& GetUnsupportedKubeServerVersionList();

}  // namespace agent::pkg::cluster_health_extension::aggregation

#endif  // AGENT_PKG_CLUSTER_HEALTH_EXTENSION_AGGREGATION_AGGREGATION_H_
