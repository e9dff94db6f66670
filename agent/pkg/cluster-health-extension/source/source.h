#ifndef AGENT_PKG_CLUSTER_HEALTH_EXTENSION_SOURCE_SOURCE_H_
#define AGENT_PKG_CLUSTER_HEALTH_EXTENSION_SOURCE_SOURCE_H_

// The first stage of the health pipeline: reads nodes, namespaces, pods,
// component statuses, the server version and (when enabled) six workload
// kinds, one page at a time, and fills the shared source output. A node or
// pod listing that fails or is cut short fails the cycle, so that no health
// is rated and written from partial counts; every other problem is logged
// and leaves its part empty.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/pkg/cluster-health-extension/config/config.h"
#include "agent/pkg/cluster-health-extension/types/types.h"
#include "extensions/pkg/kubernetes/client/object_client.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "platform/kube/gvk.h"
#include "platform/log/logger.h"
#include "platform/manager/object_meta.h"

namespace agent::pkg::cluster_health_extension::source {

using platform::kube::GroupVersionResource;

struct Input {
  // Lists typed kinds page by page, straight from the API server.
  std::shared_ptr<extensions::pkg::kubernetes::client::ObjectClient> mgr_client;
  std::shared_ptr<platform::kube::Client> dynamic_client;
  std::shared_ptr<platform::kube::DiscoveryClient> discovery_client;
  std::string cluster_type;
  std::shared_ptr<config::HealthConfig> config;
};

// The four amounts of a pod or a pod template.
struct ResourceUsage {
  types::Quantity cpu_requests;
  types::Quantity cpu_limits;
  types::Quantity memory_requests;
  types::Quantity memory_limits;

  void Add(const ResourceUsage& o);
  // n = 0 zeroes every amount; otherwise each becomes n times itself, in
  // O(log n) additions.
  void Multiply(uint64_t n);
};

// The default map from resource name to what is read (every kind at its
// usual group and version).
const std::map<std::string, GroupVersionResource>& DefaultGVRMap();

// What the stage reads of a node.
struct NodeCondition {
  std::string type, status, message, reason;
};
struct NodeObject {
  platform::manager::ObjectMeta metadata;
  std::vector<std::string> taint_keys;
  std::map<std::string, std::string> allocatable;
  std::map<std::string, std::string> capacity;
  std::vector<NodeCondition> conditions;
  std::string kubelet_version;
};
// Decodes a node under the one decoding rule; read a node with
// platform::jsonfield::DecodeAs<NodeObject>, which returns a wrongly typed
// field as an error.
void from_json(const platform::kube::Json& j, NodeObject& v);

// The role of a node from its labels and taint keys: "MASTER" or "WORKER".
std::string GetNodeRole(const platform::log_::Logger& log, const NodeObject& node);
// The health and its message from a node's conditions.
std::pair<std::string, std::string> ParseNodeCondition(const platform::log_::Logger& log,
                                                       const NodeObject& node);
// The usage of a pod spec's containers (init containers not counted); an
// error for a wrongly typed field or an amount that is not a quantity.
platform::Result<ResourceUsage> GetPodSpecResourceUsage(const platform::kube::Json& spec);

class Source : public types::StageContract<types::Output> {};

// One kind the stage reads (source.cc holds the one table of them).
struct HealthKind;

class Stage : public Source {
 public:
  // Builds the map of what is read from the discovery client.
  Stage(platform::log_::Logger log, Input input, bool enable_workload, platform::Context exit);

  void Cleanup() override;
  types::Output* GetOutput() override;
  // An error when the nodes, the namespaces or the pods could not be read
  // in full.
  platform::Status Run(const platform::Context& ctx) override;

  const std::map<std::string, GroupVersionResource>& GvrMap() const { return gvr_map_; }

  std::string name = "Source";

 private:
  // Each false when its listing failed or was cut short.
  bool GetNodes(const platform::Context& ctx, const GroupVersionResource& gvr);
  bool GetNamespaces(const platform::Context& ctx, const GroupVersionResource& gvr);
  bool GetAndProcessPods(const platform::Context& ctx, const GroupVersionResource& gvr);
  types::ComponentStatusSource GetComponentStatuses(const platform::Context& ctx,
                                                    const GroupVersionResource& gvr);
  void GetKubeServerVersion(const platform::Context& ctx);
  void GetWorkloads(const platform::Context& ctx, const HealthKind& kind);
  // Lists `gvk` in all namespaces in pages of MaxListItems, calling `item`
  // for each object; false (after logging `fail`) when a request failed.
  bool ListPages(const platform::Context& ctx, const platform::kube::GroupVersionKind& gvk,
                 const std::string& fail, const GroupVersionResource& gvr,
                 const std::function<void(const platform::kube::Unstructured&)>& item,
                 uint64_t* count);
  bool CheckGvr(const char* reader, const std::string& name, const GroupVersionResource& gvr);
  // Bound of each request: the run interval, at least 10 seconds, so that
  // a request that never ends cannot stop the health loop.
  std::chrono::nanoseconds RequestTimeout() const;
  std::string ClusterId() const;
  std::string FeatureFlagNamespace() const;

  platform::Context exit_;
  std::shared_ptr<platform::kube::Client> dynamic_;
  std::map<std::string, GroupVersionResource> gvr_map_;
  Input input_;
  types::Output output_;
  platform::log_::Logger log_;
  bool enable_workload_;
};

std::unique_ptr<Stage> NewSourceStage(platform::log_::Logger log, Input input, bool enable_workload,
                                      platform::Context exit);

}  // namespace agent::pkg::cluster_health_extension::source

#endif  // AGENT_PKG_CLUSTER_HEALTH_EXTENSION_SOURCE_SOURCE_H_
