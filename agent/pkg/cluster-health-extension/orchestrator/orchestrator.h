#ifndef AGENT_PKG_CLUSTER_HEALTH_EXTENSION_ORCHESTRATOR_ORCHESTRATOR_H_
#define AGENT_PKG_CLUSTER_HEALTH_EXTENSION_ORCHESTRATOR_ORCHESTRATOR_H_

// Builds the three stages of the health pipeline, chains them and runs one
// cycle of source, aggregation and sink at once and then every run
// interval.

#include <chrono>
#include <memory>
#include <string>

#include "agent/pkg/cluster-health-extension/aggregation/aggregation.h"
#include "agent/pkg/cluster-health-extension/config/config.h"
#include "agent/pkg/cluster-health-extension/sink/sink.h"
#include "agent/pkg/cluster-health-extension/source/source.h"
#include "extensions/pkg/kubernetes/client/object_client.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"
#include "platform/thread/task.h"

namespace agent::pkg::cluster_health_extension::orchestrator {

struct StageList {
  std::unique_ptr<source::Source> source_stage;
  std::unique_ptr<aggregation::Aggregation> aggregation_stage;
  std::unique_ptr<sink::Sink> sink_stage;
};

class Orchestrator {
 public:
  Orchestrator(platform::log_::Logger log, platform::Context exit,
               std::chrono::nanoseconds interval, StageList stages, bool enable_workload,
               std::shared_ptr<sink::Connections> connections);

  // One cycle at once, then one per run interval, until `ctx` (the
  // manager's) ends or the exit context closes. Either also closes the
  // sink's event stream, so that a send blocked on an absent control plane
  // is abandoned instead of holding up the manager's stop or a detach.
  void Run(const platform::Context& ctx);
  // Run as a task, which holds no thread between cycles: what the manager
  // runs. `ctx` outlives it.
  platform::thread::Task<platform::Status> Serve(const platform::Context& ctx);

  StageList& Stages() { return stages_; }

 private:
  void cycle(const platform::Context& ctx);

  platform::log_::Logger logger_;
  platform::Context exit_;
  std::chrono::nanoseconds run_interval_;
  StageList stages_;
  std::shared_ptr<sink::Connections> connections_;
};

// Builds the source (which reads the discovery client once), the
// aggregation and the sink stage. `cluster_type` is the discovered one
// (clustermetadata). `test_switch` does nothing.
std::unique_ptr<Orchestrator> NewOrchestrator(
    const platform::Context& ctx, platform::log_::Logger log, std::chrono::nanoseconds interval,
    std::shared_ptr<extensions::pkg::kubernetes::client::ObjectClient> k8s_client,
    std::shared_ptr<platform::kube::Client> dynamic_client,
    std::shared_ptr<platform::kube::DiscoveryClient> discovery_client,
    std::shared_ptr<config::HealthConfig> health_cfg, int32_t cloud_provider,
    std::string cluster_type, std::shared_ptr<sink::Connections> sink_connection,
    platform::Context stop_ch, bool enable_workload, bool test_switch,
    sink::Options sink_options = {});

}  // namespace agent::pkg::cluster_health_extension::orchestrator

#endif  // AGENT_PKG_CLUSTER_HEALTH_EXTENSION_ORCHESTRATOR_ORCHESTRATOR_H_
