/*
 * Turns the aggregation results held in the stage's input into one status write on the Agent
 * resource and a series of LISTED events on the ingest stream. Run drives both: it checks the
 * input, writes the Agent status under a conflict retry, then calls one send method per kind.
 * Those methods copy aggregated values into API objects and pass them through SendObject, which
 * serialises, to SendSyncEvent, which talks to the stream. What was built is kept in output_ for
 * GetOutput until Cleanup resets it. The aggregation output is reached through a raw pointer, so
 * it has to outlive Run.
 */
#include "agent/pkg/cluster-health-extension/sink/sink.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "agent/pkg/cluster-health-extension/apis/v1alpha1/register.h"
#include "agent/pkg/event/ingest_event.h"
#include "platform/kube/errors.h"
#include "platform/status/catch.h"
#include "platform/strings/strings.h"

namespace agent::pkg::cluster_health_extension::sink {

namespace clusters = extensions::pkg::apis::clusters::v1alpha1;
using platform::Status;
using platform::kube::GroupVersionResource;
using platform::manager::Json;
using platform::strings::Sprintf;

namespace {

GroupVersionResource HealthGVR(const char* resource) {
  return {health::SchemeGroupVersion().group, health::SchemeGroupVersion().version, resource};
}

std::string APIVersion() { return health::SchemeGroupVersion().String(); }

// A workload as the cluster knows it: kind, namespace and name (none of
// which holds a '/').
std::string WorkloadIdentity(const types::Workload& w) {
  // For example "Deployment/default/web" and "StatefulSet/default/web" stay apart. The separators
  // keep the result non-empty, which is what makes SendSyncEvent choose the send that carries an
  // identity.
  return w.kind + "/" + w.namespace_ + "/" + w.resource_name;
}

// The match is exact and case-sensitive: "healthy" would be logged and reported as "UNKNOWN".
std::string ConvertNodeHealthToEnum(const platform::log_::Logger& log, const std::string& h) {
  if (h == "HEALTHY" || h == "UNKNOWN" || h == "WARNING" || h == "UNHEALTHY") return h;
  log.Warnf("convertNodeHealthToEnum::received %s health from the node", h.c_str());
  return "UNKNOWN";
}

// Component statuses use another vocabulary than nodes, in mixed case. "Unsupported" passes
// through here, while ConvertCsHealthToAgentHealth has no case for it.
std::string ConvertCsHealthToEnum(const platform::log_::Logger& log, const std::string& h) {
  if (h == "True" || h == "False" || h == "Unknown" || h == "Unsupported") return h;
  log.Warnf("convertCSHealthToEnum::received %s health from the component status", h.c_str());
  return "Unknown";
}

clusters::ResourceHealth ConvertOverallHealthToAgentHealth(const platform::log_::Logger& log,
                                                           aggregation::Health h) {
  // The cast carries the number over unchanged, so the two enums must agree value by value between
  // these bounds. A value added on one side needs its twin on the other, and the upper bound must
  // move with it.
  if (h >= aggregation::kHealthUnspecified && h <= aggregation::kOverlimit) {
    return static_cast<clusters::ResourceHealth>(h);
  }
  log.Warnf("convertOverallHealthToAgentHealth::received invalid overall health %d",
            static_cast<int>(h));
  return clusters::kResourceHealthUnspecified;
}

// "Unknown" and an unrecognised rating both end as unspecified; the difference is the warning.
// "Unsupported" takes the warning path too.
clusters::ResourceHealth ConvertCsHealthToAgentHealth(const platform::log_::Logger& log,
                                                      const std::string& rating) {
  if (rating == "True") return clusters::kResourceHealthHealthy;
  if (rating == "False") return clusters::kResourceHealthUnhealthy;
  if (rating == "Unknown") return clusters::kResourceHealthUnspecified;
  log.Warnf("convertCSHealthToAgentHealth::received %s health from the component status",
            rating.c_str());
  return clusters::kResourceHealthUnspecified;
}

std::string NowText() { return std::to_string(types::NowUnix()); }

const event::IngestEventBuilder& HealthEventBuilder() {
  // Built once on the first call and never deleted, so no destructor runs at exit and the returned
  // reference stays valid for late callers.
  static const auto* builder = new event::IngestEventBuilder(event::HealthEvents());
  return *builder;
}

}  // namespace

// Like the four functions after it, this builds its value on first use and keeps it, so the result
// does not depend on the order in which static objects of different source files are initialised.
const GroupVersionResource& NodeGvr() {
  static const GroupVersionResource g = HealthGVR("aggregatednodes");
  return g;
}
const GroupVersionResource& ComponentStatusGvr() {
  static const GroupVersionResource g = HealthGVR("aggregatedcomponentstatuses");
  return g;
}
const GroupVersionResource& ClusterGvr() {
  static const GroupVersionResource g = HealthGVR("aggregatedclusters");
  return g;
}
const GroupVersionResource& NamespaceGvr() {
  static const GroupVersionResource g = HealthGVR("aggregatednamespaces");
  return g;
}
const GroupVersionResource& WorkloadGvr() {
  static const GroupVersionResource g = HealthGVR("aggregatedworkloads");
  return g;
}

// Takes an object that is already JSON, whereas SendObject serialises its object itself and
// catches the failure.
ingest::PutEventsRequest GenerateSyncEvent(const std::string& cluster_id,
                                           const GroupVersionResource& gvr,
                                           const std::string& object_json) {
  return HealthEventBuilder().Request(cluster_id, gvr, ingest::LISTED, object_json);
}

std::string AllocatedPercentage(const platform::kube::Quantity& requests,
                                const platform::kube::Quantity& allocatable) {
  // Leaves before the division. With both sides zero the quotient would be NaN, which fails both
  // bound tests below and would reach a cast that is undefined for it.
  if (allocatable.Value() == 0) return "0";
  int64_t req = requests.MilliValue();
  int64_t alloc = allocatable.MilliValue();
  // Milli-units saturate at about 8 EiB; whole units keep the ratio there.
  constexpr int64_t kSaturated = std::numeric_limits<int64_t>::max();
  // Both values switch units together even if just one is saturated; mixing milli-units with whole
  // units would put the ratio off by a factor of 1000.
  if (req == kSaturated || alloc == kSaturated) {
    req = requests.Value();
    alloc = allocatable.Value();
  }
  // The product is taken in double because req * 100 could overflow 64 bits. With 1500m requested
  // of 4000m: 150000 / 4000 = 37.5, truncated to 37.
  double p = std::trunc(static_cast<double>(req) * 100.0 / static_cast<double>(alloc));
  // Requests summed from outside values may dwarf what is allocatable: the
  // percentage holds at the 64-bit limits (2^63 is exact in a double).
  constexpr double kBound = 9223372036854775808.0;
  // The bounds are tested before the cast because converting a double outside the int64_t range is
  // undefined. The upper test is >= since 2^63 itself is one more than the largest int64_t.
  int64_t percent = p >= kBound    ? std::numeric_limits<int64_t>::max()
                    : p <= -kBound ? std::numeric_limits<int64_t>::min()
                                   : static_cast<int64_t>(p);
  return platform::kube::Quantity::FromInt(percent).String();
}

// Members are initialised in the order the class declares them, and log_ reads input_.cluster_id.
// input_ must therefore stay declared before log_; the input parameter has been moved from by
// then.
Stage::Stage(platform::log_::Logger log, Input input, bool enable_workload, platform::Context exit,
             Options opts)
    : exit_(std::move(exit)),
      input_(std::move(input)),
      enable_workload_(enable_workload),
      log_(log.WithField("stage", "sink").WithField("clusterID", input_.cluster_id)),
      opts_(std::move(opts)) {
  // Fills in the default here so that Run can call the factory without testing it.
  if (!opts_.agent_write_backoff) {
    opts_.agent_write_backoff = platform::backoff::NewFactory(kDefaultAgentWriteBackoff);
  }
}

std::unique_ptr<Stage> NewSinkStage(platform::log_::Logger log, Input input, bool enable_workload,
                                    platform::Context exit, Options opts) {
  return std::make_unique<Stage>(std::move(log), std::move(input), enable_workload, std::move(exit),
                                 std::move(opts));
}

// Drops the stage's references to the built objects. Run replaces just the kinds it gets through,
// so without this reset lists from an earlier run could stand beside newer ones.
void Stage::Cleanup() {
  log_.Debug("Nothing to cleanup yet");
  output_ = Output{};
}

// The pointer refers to a member: it is valid as long as the stage lives, and Cleanup empties what
// it points to.
Output* Stage::GetOutput() {
  log_.Debug("GetOutput");
  return &output_;
}

Status Stage::Run(const platform::Context& ctx) {
  log_.Debug("Run sink stage");
  // The one null check of this pointer: the send methods and PopulateOverallClusterHealth
  // dereference it without testing again.
  if (input_.aggregation_output == nullptr) {
    log_.Error("No aggregation output to process");
    return Status::Error("no aggregation output to process");
  }
  // The Agent status goes first: it needs only the API server, and the
  // sends below can block for as long as the control plane is away, which
  // would freeze the health the Agent shows.
  Status conflict;
  // A new backoff for each run, so the attempts and elapsed time of one run do not count against
  // the next.
  auto backoff = opts_.agent_write_backoff();
  Status result = platform::backoff::Retry(ctx, *backoff, [&]() -> Status {
    Status s = PopulateOverallClusterHealth(ctx);
    if (s.ok()) return s;
    // Handing the conflict back is what asks for another attempt. Each attempt calls
    // PopulateOverallClusterHealth afresh, which reads the Agent again and so works on its newer
    // version.
    if (platform::kube::IsConflict(s)) {
      log_.WithError(s).Warn(
          "hit update conflict when populate overall cluster health to agent CR. Retrying...");
      return s;
    }
    log_.WithError(s).Error("failed to populate overall cluster health");
    // An OK status ends the retry although nothing was written. Errors other than conflicts are
    // logged once and do not hold up the sends below.
    return Status();
  });

  // These return nothing, so a kind that stops early does not keep the following kinds from being
  // sent.
  SendNodeCRs();
  SendComponentStatusCRs();
  SendClusterCr();
  SendNamespaceCRs();
  if (enable_workload_) SendWorkloadCRs();
  // A conflict is reported after the sends have had their turn; another error left over from the
  // retry still gives OK.
  return platform::kube::IsConflict(result) ? result : Status();
}

// The namespace is the one from the input, even for objects that describe something in another
// namespace. Callers choose `rv`: nodes and component statuses pass the version they were read
// with, the cluster and namespaces the current time, workloads an empty string.
platform::manager::ObjectMeta Stage::meta(const std::string& name, const std::string& rv) const {
  platform::manager::ObjectMeta m;
  m.name = name;
  m.namespace_ = input_.namespace_;
  m.resource_version = rv;
  return m;
}

Status Stage::SendSyncEvent(const ingest::PutEventsRequest& req, const char* caller,
                            const std::string& identity) {
  // The local shared_ptr keeps the connections alive for the length of a send that may block.
  auto conns = input_.connections;
  if (!conns || !conns->stream) {
    log_.Errorf("%s:: stream is nil", caller);
    return Status::Error(Sprintf("%s:: stream is nil", caller));
  }
  // Workloads are the kind that passes an identity; the others leave it empty and take the plain
  // send. Neither form is given Run's context.
  Status s = identity.empty() ? conns->stream->Send(req)
                              : conns->stream->Send(platform::Context::Background(), req, identity);
  if (!s.ok()) {
    log_.WithError(s).Errorf("%s:: error sending event", caller);
    return Status::Wrap(Sprintf("%s:: error sending event, ", caller), s);
  }
  return {};
}

template <typename K>
Status Stage::SendObject(const K& obj, const GroupVersionResource& gvr, const char* caller,
                         const std::string& marshal_err, const std::string& identity) {
  // The JSON library refuses to write a string that is not UTF-8. Not a
  // send failure: only this item is skipped.
  auto req = platform::CatchAll("", [&] {
    // ToJSON has to run inside the lambda, since an exception thrown outside it would escape
    // CatchAll and end the whole run.
    return HealthEventBuilder().Request(input_.cluster_id, gvr, ingest::LISTED, obj.ToJSON());
  });
  if (!req.ok()) {
    log_.WithError(req.status()).Error(marshal_err);
    // OK here lets the caller's loop go on to its next item; an error would end the kind.
    return {};
  }
  return SendSyncEvent(*req, caller, identity);
}

// Sends nodes one by one while collecting them in a local list. The list reaches output_ after the
// loop completes, so a failed send leaves the earlier output of this kind untouched.
void Stage::SendNodeCRs() {
  auto* nodes = input_.aggregation_output->nodes;
  if (nodes == nullptr) return;
  std::vector<std::shared_ptr<health::AggregatedNode>> list;
  // The map key is not used: the object's name comes from the node entry itself, unlike
  // namespaces, which are named by their key.
  for (const auto& [key, n] : *nodes) {
    auto obj = std::make_shared<health::AggregatedNode>();
    obj->api_version = APIVersion();
    obj->kind = "AggregatedNode";
    obj->metadata = meta(n.name, n.resource_version);
    auto& s = obj->Status;
    s.node = n.name;
    s.rid = n.rid;
    s.timestamp = n.timestamp;
    s.role = n.role;
    s.kubelet_version = n.kubelet_version;
    s.cpu = {n.cpu.requests, n.cpu.limits, n.cpu.allocatable, n.cpu.capacity};
    s.memory = {n.memory.requests, n.memory.limits, n.memory.allocatable, n.memory.capacity};
    s.num_pods = n.num_of_pods;
    s.total_num_pods = n.total_num_of_pods;
    s.health = ConvertNodeHealthToEnum(log_, n.health);
    s.message = n.message;
    s.error = n.error;
    list.push_back(obj);
    if (!SendObject(*obj, NodeGvr(), "sendNodeCRs",
                    "sendNodeCRs::Failed to marshal unstructured node")
             .ok()) {
      // A failed send ends the loop, since the remaining nodes would go to the same stream.
      return;
    }
    log_.Debugf("sendNodeCRs::Sent nodes: %s", n.name.c_str());
  }
  output_.aggregated_node_list = std::move(list);
  log_.Infof("sendNodeCRs::Processed %zu nodes", nodes->size());
}

void Stage::SendComponentStatusCRs() {
  const auto& cs = input_.aggregation_output->component_status;
  // A null list counts as an error, but an empty one does not: it passes through the loop and
  // leaves an empty list in output_.
  if (!cs || !cs->list) {
    log_.Errorf(
        "sendComponentStatusCRs::The component status list of aggregation output is nil: %s",
        cs ? cs->err.c_str() : "");
    return;
  }
  std::vector<std::shared_ptr<health::AggregatedComponentStatus>> list;
  size_t sent = 0;
  for (const auto& item : *cs->list) {
    const std::string& name = item.component_status.metadata.name;
    log_.Debugf("sendComponentStatusCRs:: creating CR for the object with name %s", name.c_str());
    auto obj = std::make_shared<health::AggregatedComponentStatus>();
    obj->api_version = APIVersion();
    obj->kind = "AggregatedComponentStatus";
    obj->metadata = meta(name, item.component_status.metadata.resource_version);
    auto& s = obj->Status;
    // The condition type is fixed and the verdict lies in the status: "Healthy" with "False" means
    // an unhealthy component.
    s.type = "Healthy";
    s.status = ConvertCsHealthToEnum(log_, item.status);
    s.message = item.message;
    // Time of sending, not of the check, whereas nodes, namespaces and workloads carry the
    // timestamp set by aggregation.
    s.timestamp = types::NowUnix();
    s.name = name;
    // The cluster's id stands here, so the objects of this kind share one rid and are told apart
    // by name.
    s.rid = input_.cluster_id;
    list.push_back(obj);
    if (!SendObject(*obj, ComponentStatusGvr(), "sendComponentStatusCRs",
                    Sprintf("sendComponentStatusCRs:: failed to marshall the unstructured "
                            "component status [%s]",
                            name.c_str()))
             .ok()) {
      return;
    }
    ++sent;
    log_.Debugf("sendComponentStatusCRs::Sent component status CR: %s", name.c_str());
  }
  output_.aggregated_cs_list = std::move(list);
  // The previous stage may deliver a list and an error together, so the error is logged even after
  // a full pass.
  log_.Infof(
      "sendComponentStatusCRs:: Updated %zu component status out of %zu component statuses and "
      "had error [%s] from previous stage",
      sent, cs->list->size(), cs->err.c_str());
}

void Stage::SendClusterCr() {
  const auto& c = input_.aggregation_output->cluster;
  if (!c) {
    log_.Error(
        "sendClusterCR::received nil aggregation output or nil cluster of aggregation output");
    return;
  }
  auto obj = std::make_shared<health::AggregatedCluster>();
  obj->api_version = APIVersion();
  obj->kind = "AggregatedCluster";
  std::string name = input_.cluster_id;
  // Kubernetes object names may not contain ':', so an id such as "a:b:c" becomes the name
  // "a.b.c". The unchanged id still goes into the event through SendObject.
  std::replace(name.begin(), name.end(), ':', '.');
  obj->metadata = meta(name, NowText());
  auto& s = obj->Status;
  s.rid = c->rid;
  s.cpu = {c->cpu.requests, c->cpu.allocatable, c->cpu.capacity};
  s.memory = {c->memory.requests, c->memory.allocatable, c->memory.capacity};
  s.num_nodes = c->node_count;
  s.num_pods = c->pod_count;
  s.total_num_pods = c->total_pod_count;
  s.timestamp = types::NowUnix();
  s.error = c->err;
  // Stored before the send, unlike the lists of the other kinds: the cluster object remains in
  // output_ even if sending it fails.
  output_.aggregated_cluster = obj;
  if (!SendObject(*obj, ClusterGvr(), "sendClusterCR",
                  Sprintf("sendClusterCR:: failed to marshall the unstructured cluster [%s]",
                          c->rid.c_str()))
           .ok()) {
    return;
  }
  log_.Infof("sendClusterCR::Sent cluster CR instance %s", name.c_str());
}

void Stage::SendNamespaceCRs() {
  auto* nss = input_.aggregation_output->namespaces;
  if (nss == nullptr) return;
  std::vector<std::shared_ptr<health::AggregatedNamespace>> list;
  for (const auto& [key, ns] : *nss) {
    auto obj = std::make_shared<health::AggregatedNamespace>();
    obj->api_version = APIVersion();
    obj->kind = "AggregatedNamespace";
    // The key is the name of the namespace described. The object itself is placed in the input's
    // namespace by meta.
    obj->metadata = meta(key, NowText());
    auto& s = obj->Status;
    s.rid = ns.rid;
    s.name = key;
    s.timestamp = ns.timestamp;
    s.cpu = {ns.cpu.requests, ns.cpu.limits};
    s.memory = {ns.memory.requests, ns.memory.limits};
    s.num_pods = ns.num_of_pods;
    s.message = ns.message;
    s.error = ns.error;
    list.push_back(obj);
    if (!SendObject(*obj, NamespaceGvr(), "sendNamespaceCRs",
                    Sprintf("sendNamespaceCRs::Failed to marshall the unstructured namespace "
                            "instance namespace: %s",
                            key.c_str()))
             .ok()) {
      return;
    }
    log_.Debugf("sendNamespaceCRs::Sent namespace: %s", key.c_str());
  }
  output_.aggregated_namespace_list = std::move(list);
  log_.Infof("sendNamespaceCRs::Processed %zu namespaces", nss->size());
}

void Stage::SendWorkloadCRs() {
  auto* wls = input_.aggregation_output->workloads;
  if (wls == nullptr) return;
  std::vector<std::shared_ptr<health::AggregatedWorkload>> list;
  for (const auto& w : *wls) {
    auto obj = std::make_shared<health::AggregatedWorkload>();
    obj->api_version = APIVersion();
    obj->kind = "AggregatedWorkload";
    // The bare resource name can repeat across kinds and namespaces, so the status fields below
    // and the identity passed to SendObject carry the distinction.
    obj->metadata = meta(w.resource_name, "");
    auto& s = obj->Status;
    s.rid = w.rid;
    s.kind = w.kind;
    s.namespace_ = w.namespace_;
    s.resource_name = w.resource_name;
    s.timestamp = w.timestamp;
    s.cpu = {w.cpu.requests, w.cpu.limits};
    s.memory = {w.memory.requests, w.memory.limits};
    s.num_pods = w.num_of_pods;
    s.message = w.message;
    s.error = w.error;
    list.push_back(obj);
    // Named by the resource alone in the agent's namespace, workloads of one
    // name in other namespaces or of other kinds would be one object to the
    // stream's replay: it is told what tells them apart.
    if (!SendObject(*obj, WorkloadGvr(), "sendWorkloadCR",
                    Sprintf("sendWorkloadCR::Failed to marshall the unstructured workload with "
                            "namespace: %s, resource name: %s, kind: %s",
                            w.namespace_.c_str(), w.resource_name.c_str(), w.kind.c_str()),
                    WorkloadIdentity(w))
             .ok()) {
      return;
    }
    log_.Debugf("sendWorkloadCR::Sent workloads: %s/%s", w.namespace_.c_str(),
                w.resource_name.c_str());
  }
  output_.aggregated_workload_list = std::move(list);
  log_.Infof("sendWorkloadCR::Processed %zu workloads", wls->size());
}

Status Stage::PopulateOverallClusterHealth(const platform::Context& ctx) {
  const auto* agg = input_.aggregation_output;
  // Missing input returns OK rather than an error, because a retry would find the same aggregation
  // output. These two checks also guarantee what EnrichAgentCustomResource dereferences: the
  // cluster, its timestamp and the component status list.
  if (!agg->cluster || !agg->cluster->overall_health.timestamp) {
    log_.Error(
        "populateOverallClusterHealth::received nil cluster or nil timestamp of overall health "
        "from aggregation output");
    return {};
  }
  if (!agg->component_status || !agg->component_status->list) {
    log_.Error(
        "populateOverallClusterHealth::received nil component status from aggregation output");
    return {};
  }
  auto conns = input_.connections;
  if (!conns || !conns->manager_client) {
    log_.Error(
        "populateOverallClusterHealth::received nil connections or nil manager client from "
        "aggregation output");
    return {};
  }
  // One deadline covers the read and the write together, and each retry attempt gets a new one.
  // Paths that leave after this point call cancel first.
  auto [tctx, cancel] = platform::WithTimeout(ctx, opts_.agent_timeout);
  clusters::Agent agent;
  // The Agent is read right before it is changed, so that the update carries its current resource
  // version. If someone else writes in between, the API server answers with a conflict.
  if (Status s = conns->manager_client->Get(tctx, {input_.namespace_, kAgentName}, &agent);
      !s.ok()) {
    cancel();
    log_.WithError(s).Error(
        "populateOverallClusterHealth::failed to get agent instance on cluster");
    return s;
  }
  if (agent.status.status == clusters::kResourceStatusDeleting) {
    cancel();
    log_.Info("populateOverallClusterHealth::agent is in DELETING state, not patching instance");
    return {};
  }
  // Once this state stands, the stage no longer overwrites it; another writer has to clear it
  // before health updates resume.
  if (agent.status.health == clusters::kResourceHealthOverLimit) {
    cancel();
    log_.Info(
        "populateOverallClusterHealth::agent health is in OVER_LIMIT state, not patching "
        "instance");
    return {};
  }
  // Changes just the local copy; nothing reaches the cluster before the status update below.
  EnrichAgentCustomResource(agent);
  Status s = conns->manager_client->StatusClient().Update(tctx, &agent);
  cancel();
  if (!s.ok()) {
    log_.WithError(s).Error(
        "populateOverallClusterHealth::failed to update agent instance status on cluster");
    // Returned as it came, without wrapping, so that Run can test it with IsConflict.
    return s;
  }
  log_.Infof("populateOverallClusterHealth::updated agent [%s] instance: %s", kAgentName,
             Json(agent.status).dump().c_str());
  return {};
}

// Relies on the checks made by PopulateOverallClusterHealth: cluster, timestamp and component list
// are dereferenced untested. Fields of the status not assigned here keep the values just read.
void Stage::EnrichAgentCustomResource(clusters::Agent& agent) {
  const auto* agg = input_.aggregation_output;
  const auto& oh = agg->cluster->overall_health;
  auto& st = agent.status;
  st.health = ConvertOverallHealthToAgentHealth(log_, oh.status);
  // Starts empty instead of editing the status that was read. Appending to the old one would
  // repeat the etcd entries on each run and keep components that are no longer reported.
  clusters::AggregatedClusterHealth ch;
  ch.message = oh.message;
  ch.timestamp = clusters::AgentTimestamp{oh.timestamp->seconds, oh.timestamp->nanos};
  for (const auto& cs : *agg->component_status->list) {
    const std::string& name = cs.component_status.metadata.name;
    clusters::ComponentHealth e{name, ConvertCsHealthToAgentHealth(log_, cs.status), cs.message};
    // The scheduler and controller manager need an exact name and have one slot each, so a later
    // duplicate replaces an earlier one. The etcd test accepts the word anywhere in the name.
    if (name == "scheduler") {
      ch.scheduler_health = e;
    } else if (name == "controller-manager") {
      ch.controller_manager_health = e;
    } else if (name.find("etcd") != std::string::npos) {
      // Several members are possible: "etcd-0" and "etcd-1" each add an entry, in the order of the
      // list.
      ch.etcd_health.push_back(e);
    } else {
      // Such a component is left out of the Agent's status, though SendComponentStatusCRs still
      // sends it as an object of its own.
      log_.Warnf("populateOverallClusterHealth::received unknown component status name: %s",
                 name.c_str());
    }
  }
  st.cluster_health = ch;
  const auto& c = *agg->cluster;
  // Shared by CPU and memory: the amounts are stored as quantity text, while the percentage is
  // computed from the quantities themselves.
  auto alloc = [](const aggregation::ClusterResources& r) {
    clusters::ResourceAllocation a;
    a.requested = r.requests.String();
    a.allocatable = r.allocatable.String();
    a.capacity = r.capacity.String();
    a.units = "";
    a.allocated_percentage = AllocatedPercentage(r.requests, r.allocatable);
    return a;
  };
  st.metadata.cpu = alloc(c.cpu);
  st.metadata.memory = alloc(c.memory);
  // Uses the total pod count, not the separate pod_count that SendClusterCr reports as num_pods.
  st.metadata.pod_count = static_cast<int64_t>(c.total_pod_count);
  st.metadata.master_node_count = static_cast<int64_t>(c.control_plane_node_count);
  st.metadata.worker_node_count = static_cast<int64_t>(c.worker_node_count);
  // Namespaces are optional, unlike the cluster and component statuses: a null map is written as 0
  // and does not stop the update.
  st.metadata.namespaces_count =
      agg->namespaces ? static_cast<int64_t>(agg->namespaces->size()) : 0;
}

}  // namespace agent::pkg::cluster_health_extension::sink
