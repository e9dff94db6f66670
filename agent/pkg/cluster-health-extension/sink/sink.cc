#include "agent/pkg/cluster-health-extension/sink/sink.h"

#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <cmath>

#include "agent/pkg/cluster-health-extension/apis/v1alpha1/register.h"
#include "platform/kube/errors.h"

namespace agent::pkg::cluster_health_extension::sink {

namespace clusters = extensions::pkg::apis::clusters::v1alpha1;
using platform::Status;
using platform::kube::GroupVersionResource;
using platform::manager::Json;
using types::Sprintf;

namespace {

GroupVersionResource HealthGVR(const char* resource) {
  return {health::SchemeGroupVersion().group, health::SchemeGroupVersion().version, resource};
}

std::string APIVersion() { return health::SchemeGroupVersion().String(); }

std::string convertNodeHealthToEnum(const platform::log_::Logger& log, const std::string& h) {
  if (h == "HEALTHY" || h == "UNKNOWN" || h == "WARNING" || h == "UNHEALTHY") return h;
  log.Warnf("convertNodeHealthToEnum::received %s health from the node", h.c_str());
  return "UNKNOWN";
}

std::string convertCSHealthToEnum(const platform::log_::Logger& log, const std::string& h) {
  if (h == "True" || h == "False" || h == "Unknown" || h == "Unsupported") return h;
  log.Warnf("convertCSHealthToEnum::received %s health from the component status", h.c_str());
  return "Unknown";
}

clusters::ResourceHealth convertOverallHealthToAgentHealth(const platform::log_::Logger& log,
                                                           aggregation::Health h) {
  if (h >= aggregation::HealthUnspecified && h <= aggregation::OVERLIMIT) {
    return static_cast<clusters::ResourceHealth>(h);
  }
  log.Warnf("convertOverallHealthToAgentHealth::received invalid overall health %d",
            static_cast<int>(h));
  return clusters::ResourceHealth_UNSPECIFIED;
}

clusters::ResourceHealth convertCSHealthToAgentHealth(const platform::log_::Logger& log,
                                                      const std::string& rating) {
  if (rating == "True") return clusters::ResourceHealth_HEALTHY;
  if (rating == "False") return clusters::ResourceHealth_UNHEALTHY;
  if (rating == "Unknown") return clusters::ResourceHealth_UNSPECIFIED;
  log.Warnf("convertCSHealthToAgentHealth::received %s health from the component status",
            rating.c_str());
  return clusters::ResourceHealth_UNSPECIFIED;
}

std::string NowText() { return std::to_string(types::NowUnix()); }

}  // namespace

const GroupVersionResource& nodeGVR() {
  static const GroupVersionResource g = HealthGVR("aggregatednodes");
  return g;
}
const GroupVersionResource& componentStatusGVR() {
  static const GroupVersionResource g = HealthGVR("aggregatedcomponentstatuses");
  return g;
}
const GroupVersionResource& clusterGVR() {
  static const GroupVersionResource g = HealthGVR("aggregatedclusters");
  return g;
}
const GroupVersionResource& namespaceGVR() {
  static const GroupVersionResource g = HealthGVR("aggregatednamespaces");
  return g;
}
const GroupVersionResource& workloadGVR() {
  static const GroupVersionResource g = HealthGVR("aggregatedworkloads");
  return g;
}

ingest::PutEventsRequest generateSyncEvent(const std::string& cluster_id,
                                           const GroupVersionResource& gvr,
                                           const std::string& object_json) {
  ingest::PutEventsRequest req;
  auto* e = req.mutable_event();
  e->set_cluster_id(cluster_id);
  e->mutable_resource_type()->set_group(gvr.group);
  e->mutable_resource_type()->set_version(gvr.version);
  e->mutable_resource_type()->set_resource(gvr.resource);
  e->set_event_type(ingest::LISTED);
  e->set_object_json(object_json);
  *e->mutable_agent_sent_time() = google::protobuf::util::TimeUtil::GetCurrentTime();
  return req;
}

std::string allocatedPercentage(const platform::kube::Quantity& requests,
                                const platform::kube::Quantity& allocatable) {
  if (allocatable.Value() == 0) return "0";
  double p = static_cast<double>(requests.MilliValue()) * 100.0 /
             static_cast<double>(allocatable.MilliValue());
  auto q = platform::kube::Quantity::FromInt(static_cast<int64_t>(std::trunc(p)));
  return q.String();
}

Stage::Stage(platform::log_::Logger log, Input input, bool enable_workload, platform::Context exit,
             Options opts)
    : exit_(std::move(exit)),
      input_(std::move(input)),
      enableWorkload_(enable_workload),
      log_(log.WithField("stage", "sink").WithField("clusterID", input_.ClusterID)),
      opts_(std::move(opts)) {
  if (!opts_.agentWriteBackoff) {
    opts_.agentWriteBackoff = platform::backoff::NewFactory(kDefaultAgentWriteBackoff);
  }
}

std::unique_ptr<Stage> NewSinkStage(platform::log_::Logger log, Input input, bool enable_workload,
                                    platform::Context exit, Options opts) {
  return std::make_unique<Stage>(std::move(log), std::move(input), enable_workload, std::move(exit),
                                 std::move(opts));
}

void Stage::Cleanup() {
  log_.Debug("Nothing to cleanup yet");
  output_ = Output{};
}

Output* Stage::GetOutput() {
  log_.Debug("GetOutput");
  return &output_;
}

Status Stage::Run(const platform::Context& ctx) {
  log_.Debug("Run sink stage");
  if (input_.AggregationOutput == nullptr) {
    log_.Error("No aggregation output to process");
    return Status::Error("no aggregation output to process");
  }
  // The Agent status goes first: it needs only the API server, and the
  // sends below can block for as long as the control plane is away, which
  // would freeze the health the Agent shows.
  Status conflict;
  auto backoff = opts_.agentWriteBackoff();
  Status result = platform::backoff::Retry(ctx, *backoff, [&]() -> Status {
    Status s = populateOverallClusterHealth(ctx);
    if (s.ok()) return s;
    if (platform::kube::IsConflict(s)) {
      log_.WithError(s).Warn(
          "hit update conflict when populate overall cluster health to agent CR. Retrying...");
      return s;
    }
    log_.WithError(s).Error("failed to populate overall cluster health");
    return Status();
  });

  sendNodeCRs();
  sendComponentStatusCRs();
  sendClusterCR();
  sendNamespaceCRs();
  if (enableWorkload_) sendWorkloadCRs();
  return platform::kube::IsConflict(result) ? result : Status();
}

platform::manager::ObjectMeta Stage::meta(const std::string& name, const std::string& rv) const {
  platform::manager::ObjectMeta m;
  m.name = name;
  m.namespace_ = input_.Namespace;
  m.resource_version = rv;
  return m;
}

Status Stage::sendSyncEvent(const ingest::PutEventsRequest& req, const char* caller) {
  auto conns = input_.Connections_;
  if (!conns || !conns->Stream) {
    log_.Errorf("%s:: stream is nil", caller);
    return Status::Error(Sprintf("%s:: stream is nil", caller));
  }
  if (Status s = conns->Stream->Send(req); !s.ok()) {
    log_.WithError(s).Errorf("%s:: error sending event", caller);
    return Status::Wrap(Sprintf("%s:: error sending event, ", caller), s);
  }
  return {};
}

template <typename K>
Status Stage::sendObject(const K& obj, const GroupVersionResource& gvr, const char* caller,
                         const std::string& marshal_err) {
  std::string text;
  try {
    Json j = obj.ToJSON();
    text = j.dump();
  } catch (const std::exception& e) {
    // Not a send failure: only this item is skipped.
    log_.WithError(Status::Error(e.what())).Error(marshal_err);
    return {};
  }
  return sendSyncEvent(generateSyncEvent(input_.ClusterID, gvr, text), caller);
}

void Stage::sendNodeCRs() {
  auto* nodes = input_.AggregationOutput->Nodes;
  if (nodes == nullptr) return;
  std::vector<std::shared_ptr<health::AggregatedNode>> list;
  for (const auto& [key, n] : *nodes) {
    auto obj = std::make_shared<health::AggregatedNode>();
    obj->api_version = APIVersion();
    obj->kind = "AggregatedNode";
    obj->metadata = meta(n.Name, n.ResourceVersion);
    auto& s = obj->Status;
    s.Node = n.Name;
    s.RID = n.RID;
    s.Timestamp = n.Timestamp;
    s.Role = n.Role;
    s.KubeletVersion = n.KubeletVersion;
    s.CPU = {n.CPU.Requests, n.CPU.Limits, n.CPU.Allocatable, n.CPU.Capacity};
    s.Memory = {n.Memory.Requests, n.Memory.Limits, n.Memory.Allocatable, n.Memory.Capacity};
    s.NumPods = n.NumOfPods;
    s.TotalNumPods = n.TotalNumOfPods;
    s.Health_ = convertNodeHealthToEnum(log_, n.Health);
    s.Message = n.Message;
    s.Error = n.Error;
    list.push_back(obj);
    if (!sendObject(*obj, nodeGVR(), "sendNodeCRs",
                    "sendNodeCRs::Failed to marshal unstructured node")
             .ok()) {
      return;
    }
    log_.Debugf("sendNodeCRs::Sent nodes: %s", n.Name.c_str());
  }
  output_.AggregatedNodeList = std::move(list);
  log_.Infof("sendNodeCRs::Processed %zu nodes", nodes->size());
}

void Stage::sendComponentStatusCRs() {
  const auto& cs = input_.AggregationOutput->ComponentStatus;
  if (!cs || !cs->List) {
    log_.Errorf(
        "sendComponentStatusCRs::The component status list of aggregation output is nil: %s",
        cs ? cs->Err.c_str() : "");
    return;
  }
  std::vector<std::shared_ptr<health::AggregatedComponentStatus>> list;
  size_t sent = 0;
  for (const auto& item : *cs->List) {
    const std::string& name = item.ComponentStatus.Metadata.name;
    log_.Debugf("sendComponentStatusCRs:: creating CR for the object with name %s", name.c_str());
    auto obj = std::make_shared<health::AggregatedComponentStatus>();
    obj->api_version = APIVersion();
    obj->kind = "AggregatedComponentStatus";
    obj->metadata = meta(name, item.ComponentStatus.Metadata.resource_version);
    auto& s = obj->Status;
    s.Type = "Healthy";
    s.Status = convertCSHealthToEnum(log_, item.Status);
    s.Message = item.Message;
    s.Timestamp = types::NowUnix();
    s.Name = name;
    s.RID = input_.ClusterID;
    list.push_back(obj);
    if (!sendObject(*obj, componentStatusGVR(), "sendComponentStatusCRs",
                    Sprintf("sendComponentStatusCRs:: failed to marshall the unstructured "
                            "component status [%s]",
                            name.c_str()))
             .ok()) {
      return;
    }
    ++sent;
    log_.Debugf("sendComponentStatusCRs::Sent component status CR: %s", name.c_str());
  }
  output_.AggregatedCSList = std::move(list);
  log_.Infof(
      "sendComponentStatusCRs:: Updated %zu component status out of %zu component statuses and "
      "had error [%s] from previous stage",
      sent, cs->List->size(), cs->Err.c_str());
}

void Stage::sendClusterCR() {
  const auto& c = input_.AggregationOutput->Cluster;
  if (!c) {
    log_.Error(
        "sendClusterCR::received nil aggregation output or nil cluster of aggregation output");
    return;
  }
  auto obj = std::make_shared<health::AggregatedCluster>();
  obj->api_version = APIVersion();
  obj->kind = "AggregatedCluster";
  std::string name = input_.ClusterID;
  std::replace(name.begin(), name.end(), ':', '.');
  obj->metadata = meta(name, NowText());
  auto& s = obj->Status;
  s.RID = c->RID;
  s.CPU = {c->CPU.Requests, c->CPU.Allocatable, c->CPU.Capacity};
  s.Memory = {c->Memory.Requests, c->Memory.Allocatable, c->Memory.Capacity};
  s.NumNodes = c->NodeCount;
  s.NumPods = c->PodCount;
  s.TotalNumPods = c->TotalPodCount;
  s.Timestamp = types::NowUnix();
  s.Error = c->Err;
  output_.AggregatedCluster = obj;
  if (!sendObject(*obj, clusterGVR(), "sendClusterCR",
                  Sprintf("sendClusterCR:: failed to marshall the unstructured cluster [%s]",
                          c->RID.c_str()))
           .ok()) {
    return;
  }
  log_.Infof("sendClusterCR::Sent cluster CR instance %s", name.c_str());
}

void Stage::sendNamespaceCRs() {
  auto* nss = input_.AggregationOutput->Namespaces;
  if (nss == nullptr) return;
  std::vector<std::shared_ptr<health::AggregatedNamespace>> list;
  for (const auto& [key, ns] : *nss) {
    auto obj = std::make_shared<health::AggregatedNamespace>();
    obj->api_version = APIVersion();
    obj->kind = "AggregatedNamespace";
    obj->metadata = meta(key, NowText());
    auto& s = obj->Status;
    s.RID = ns.RID;
    s.Name = key;
    s.Timestamp = ns.Timestamp;
    s.CPU = {ns.CPU.Requests, ns.CPU.Limits};
    s.Memory = {ns.Memory.Requests, ns.Memory.Limits};
    s.NumPods = ns.NumOfPods;
    s.Message = ns.Message;
    s.Error = ns.Error;
    list.push_back(obj);
    if (!sendObject(*obj, namespaceGVR(), "sendNamespaceCRs",
                    Sprintf("sendNamespaceCRs::Failed to marshall the unstructured namespace "
                            "instance namespace: %s",
                            key.c_str()))
             .ok()) {
      return;
    }
    log_.Debugf("sendNamespaceCRs::Sent namespace: %s", key.c_str());
  }
  output_.AggregatedNamespaceList = std::move(list);
  log_.Infof("sendNamespaceCRs::Processed %zu namespaces", nss->size());
}

void Stage::sendWorkloadCRs() {
  auto* wls = input_.AggregationOutput->Workloads;
  if (wls == nullptr) return;
  std::vector<std::shared_ptr<health::AggregatedWorkload>> list;
  for (const auto& w : *wls) {
    auto obj = std::make_shared<health::AggregatedWorkload>();
    obj->api_version = APIVersion();
    obj->kind = "AggregatedWorkload";
    obj->metadata = meta(w.ResourceName, "");
    auto& s = obj->Status;
    s.RID = w.RID;
    s.Kind = w.Kind;
    s.Namespace = w.Namespace;
    s.ResourceName = w.ResourceName;
    s.Timestamp = w.Timestamp;
    s.CPU = {w.CPU.Requests, w.CPU.Limits};
    s.Memory = {w.Memory.Requests, w.Memory.Limits};
    s.NumPods = w.NumOfPods;
    s.Message = w.Message;
    s.Error = w.Error;
    list.push_back(obj);
    if (!sendObject(*obj, workloadGVR(), "sendWorkloadCR",
                    Sprintf("sendWorkloadCR::Failed to marshall the unstructured workload with "
                            "namespace: %s, resource name: %s, kind: %s",
                            w.Namespace.c_str(), w.ResourceName.c_str(), w.Kind.c_str()))
             .ok()) {
      return;
    }
    log_.Debugf("sendWorkloadCR::Sent workloads: %s/%s", w.Namespace.c_str(),
                w.ResourceName.c_str());
  }
  output_.AggregatedWorkloadList = std::move(list);
  log_.Infof("sendWorkloadCR::Processed %zu workloads", wls->size());
}

Status Stage::populateOverallClusterHealth(const platform::Context& ctx) {
  const auto* agg = input_.AggregationOutput;
  if (!agg->Cluster || !agg->Cluster->OverallHealth_.Timestamp_) {
    log_.Error(
        "populateOverallClusterHealth::received nil cluster or nil timestamp of overall health "
        "from aggregation output");
    return {};
  }
  if (!agg->ComponentStatus || !agg->ComponentStatus->List) {
    log_.Error(
        "populateOverallClusterHealth::received nil component status from aggregation output");
    return {};
  }
  auto conns = input_.Connections_;
  if (!conns || !conns->ManagerClient) {
    log_.Error(
        "populateOverallClusterHealth::received nil connections or nil manager client from "
        "aggregation output");
    return {};
  }
  auto [tctx, cancel] = platform::WithTimeout(ctx, opts_.agentTimeout);
  clusters::Agent agent;
  if (Status s = conns->ManagerClient->Get(tctx, {input_.Namespace, kAgentName}, &agent); !s.ok()) {
    cancel();
    log_.WithError(s).Error(
        "populateOverallClusterHealth::failed to get agent instance on cluster");
    return s;
  }
  if (agent.Status.Status == clusters::ResourceStatus_DELETING) {
    cancel();
    log_.Info("populateOverallClusterHealth::agent is in DELETING state, not patching instance");
    return {};
  }
  if (agent.Status.Health == clusters::ResourceHealth_OVER_LIMIT) {
    cancel();
    log_.Info(
        "populateOverallClusterHealth::agent health is in OVER_LIMIT state, not patching "
        "instance");
    return {};
  }
  enrichAgentCustomResource(agent);
  Status s = conns->ManagerClient->StatusClient().Update(tctx, &agent);
  cancel();
  if (!s.ok()) {
    log_.WithError(s).Error(
        "populateOverallClusterHealth::failed to update agent instance status on cluster");
    return s;
  }
  log_.Infof("populateOverallClusterHealth::updated agent [%s] instance: %s", kAgentName,
             Json(agent.Status).dump().c_str());
  return {};
}

void Stage::enrichAgentCustomResource(clusters::Agent& agent) {
  const auto* agg = input_.AggregationOutput;
  const auto& oh = agg->Cluster->OverallHealth_;
  auto& st = agent.Status;
  st.Health = convertOverallHealthToAgentHealth(log_, oh.Status);
  clusters::AggregatedClusterHealth ch;
  ch.Message = oh.Message;
  ch.Timestamp = clusters::AgentTimestamp{oh.Timestamp_->Seconds, oh.Timestamp_->Nanos};
  for (const auto& cs : *agg->ComponentStatus->List) {
    const std::string& name = cs.ComponentStatus.Metadata.name;
    clusters::ComponentHealth e{name, convertCSHealthToAgentHealth(log_, cs.Status), cs.Message};
    if (name == "scheduler") {
      ch.SchedulerHealth = e;
    } else if (name == "controller-manager") {
      ch.ControllerManagerHealth = e;
    } else if (name.find("etcd") != std::string::npos) {
      ch.ETCDHealth.push_back(e);
    } else {
      log_.Warnf("populateOverallClusterHealth::received unknown component status name: %s",
                 name.c_str());
    }
  }
  st.ClusterHealth = ch;
  const auto& c = *agg->Cluster;
  auto alloc = [](const aggregation::ClusterResources& r) {
    clusters::ResourceAllocation a;
    a.Requested = r.Requests.String();
    a.Allocatable = r.Allocatable.String();
    a.Capacity = r.Capacity.String();
    a.Units = "";
    a.AllocatedPercentage = allocatedPercentage(r.Requests, r.Allocatable);
    return a;
  };
  st.Metadata.CPU = alloc(c.CPU);
  st.Metadata.Memory = alloc(c.Memory);
  st.Metadata.PodCount = static_cast<int64_t>(c.TotalPodCount);
  st.Metadata.MasterNodeCount = static_cast<int64_t>(c.ControlPlaneNodeCount);
  st.Metadata.WorkerNodeCount = static_cast<int64_t>(c.WorkerNodeCount);
  st.Metadata.NamespacesCount = agg->Namespaces ? static_cast<int64_t>(agg->Namespaces->size()) : 0;
}

}  // namespace agent::pkg::cluster_health_extension::sink
