#ifndef AGENT_PKG_CLUSTER_HEALTH_EXTENSION_SINK_SINK_H_
#define AGENT_PKG_CLUSTER_HEALTH_EXTENSION_SINK_SINK_H_

// The last stage of the health pipeline: writes the cluster's overall
// health, its control-plane components' health and its resource totals into
// the Agent resource, then sends one health object per node, component
// status, namespace, workload and one for the cluster as LISTED ingest
// events.

#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/cluster-health-extension/aggregation/aggregation.h"
#include "agent/pkg/cluster-health-extension/apis/v1alpha1/types.h"
#include "agent/pkg/cluster-health-extension/config/config.h"
#include "agent/pkg/event/stream/stream.h"
#include "extensions/pkg/apis/clusters/v1alpha1/types.h"
#include "platform/backoff/backoff.h"
#include "platform/deployment/deployment.h"
#include "platform/kube/client.h"
#include "platform/kube/gvk.h"
#include "platform/log/logger.h"
#include "platform/manager/client.h"

namespace agent::pkg::cluster_health_extension::sink {

namespace health = apis::v1alpha1;
namespace ingest = qalm::agent::v1alpha1::ingest;

// The resources under which each health kind is reported.
const platform::kube::GroupVersionResource& NodeGvr();
const platform::kube::GroupVersionResource& ComponentStatusGvr();
const platform::kube::GroupVersionResource& ClusterGvr();
const platform::kube::GroupVersionResource& NamespaceGvr();
const platform::kube::GroupVersionResource& WorkloadGvr();

// The name of the Agent resource the sink writes.
using platform::deployment::kAgentName;

// What start-up gives the sink: the manager's client and the event stream
// "cluster-health".
struct Connections {
  std::shared_ptr<platform::manager::Client> manager_client;
  std::shared_ptr<event::stream::Stream> stream;
};

struct Input {
  aggregation::Output* aggregation_output = nullptr;
  std::shared_ptr<platform::kube::Client> dynamic_client;
  std::string cluster_id;
  // The feature-flag namespace: of the health objects and of the Agent.
  std::string namespace_;
  std::shared_ptr<Connections> connections;
  platform::Context context = platform::Context::Background();
  std::shared_ptr<config::HealthConfig> config;
};

struct Output {
  std::shared_ptr<health::AggregatedCluster> aggregated_cluster;
  std::vector<std::shared_ptr<health::AggregatedComponentStatus>> aggregated_cs_list;
  std::vector<std::shared_ptr<health::AggregatedNamespace>> aggregated_namespace_list;
  std::vector<std::shared_ptr<health::AggregatedNode>> aggregated_node_list;
  std::vector<std::shared_ptr<health::AggregatedWorkload>> aggregated_workload_list;
};

// Retry of the Agent write on update conflicts: 500 ms first, 1.5 times
// more each time within +-25 %, at most 5 s apart, 15 minutes in all, at
// most 5 retries (6 attempts).
inline constexpr platform::backoff::Policy kDefaultAgentWriteBackoff{
    .initial_interval = std::chrono::milliseconds(500),
    .multiplier = 1.5,
    .max_interval = std::chrono::seconds(5),
    .max_elapsed = std::chrono::minutes(15),
    .max_retries = 5,
    .randomization = 0.25};

struct Options {
  // Empty: kDefaultAgentWriteBackoff.
  platform::backoff::Factory agent_write_backoff;
  // Bound of the Agent read and of its status write.
  platform::backoff::Duration agent_timeout = std::chrono::seconds(10);
};

class Sink : public types::StageContract<Output> {};

class Stage : public Sink {
 public:
  Stage(platform::log_::Logger log, Input input, bool enable_workload, platform::Context exit,
        Options opts);

  void Cleanup() override;
  Output* GetOutput() override;
  // Fails with "no aggregation output to process", or with the conflict
  // when all attempts of the Agent write hit one. Send failures end only
  // their own kind.
  platform::Status Run(const platform::Context& ctx) override;

  std::string name = "Sink";

 private:
  void SendNodeCRs();
  void SendComponentStatusCRs();
  void SendClusterCr();
  void SendNamespaceCRs();
  void SendWorkloadCRs();
  // Serialises and sends one object; an error only when the send failed
  // and the kind must stop. `identity`: the object's identity for the
  // stream's replay, when its namespace and name do not tell it apart.
  template <typename K>
  platform::Status SendObject(const K& obj, const platform::kube::GroupVersionResource& gvr,
                              const char* caller, const std::string& marshal_err,
                              const std::string& identity = {});
  platform::Status SendSyncEvent(const ingest::PutEventsRequest& req, const char* caller,
                                 const std::string& identity);
  platform::Status PopulateOverallClusterHealth(const platform::Context& ctx);
  void EnrichAgentCustomResource(extensions::pkg::apis::clusters::v1alpha1::Agent& agent);
  // Metadata every health object carries.
  platform::manager::ObjectMeta meta(const std::string& name, const std::string& rv) const;

  platform::Context exit_;
  Input input_;
  Output output_;
  bool enable_workload_;
  platform::log_::Logger log_;
  Options opts_;
};

std::unique_ptr<Stage> NewSinkStage(platform::log_::Logger log, Input input, bool enable_workload,
                                    platform::Context exit, Options opts = {});

// One LISTED event of `object_json` for `gvr`.
ingest::PutEventsRequest GenerateSyncEvent(const std::string& cluster_id,
                                           const platform::kube::GroupVersionResource& gvr,
                                           const std::string& object_json);

// The percentage of `allocatable` that `requests` make up, truncated and
// held at the 64-bit limits; 0 when nothing is allocatable.
std::string AllocatedPercentage(const platform::kube::Quantity& requests,
                                const platform::kube::Quantity& allocatable);

}  // namespace agent::pkg::cluster_health_extension::sink

#endif  // AGENT_PKG_CLUSTER_HEALTH_EXTENSION_SINK_SINK_H_
