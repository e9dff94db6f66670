#include "agent/pkg/cluster-health-extension/source/source.h"

#include <algorithm>
#include <set>

#include "platform/jsonfield/fields.h"
#include "platform/kube/errors.h"

namespace agent::pkg::cluster_health_extension::source {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::jsonfield::GetField;
using platform::kube::GroupVersionKind;
using platform::kube::Json;
using platform::kube::Unstructured;
using types::Quantity;
using types::Sprintf;

namespace {

constexpr char kMaster[] = "MASTER";
constexpr char kWorker[] = "WORKER";
constexpr char kControlPlaneRole[] = "node-role.kubernetes.io/control-plane";
constexpr char kMasterRole[] = "node-role.kubernetes.io/master";
constexpr char kNodeRole[] = "node-role.kubernetes.io/node";
constexpr std::chrono::seconds kMinRequestTimeout{10};

const std::set<std::string>& listResourceMap() {
  static const auto* s = new std::set<std::string>{
      "deployments", "replicasets", "daemonsets", "statefulsets",      "jobs",
      "cronjobs",    "nodes",       "namespaces", "componentstatuses", "pods"};
  return *s;
}

// What the stage reads of a pod.
struct PodObject {
  platform::manager::ObjectMeta Metadata;
  std::string NodeName;
  std::string Phase;
  Json Spec;
};

void from_json(const Json& j, PodObject& v) {
  v = {};
  GetField(j, "metadata", v.Metadata);
  Json spec, status;
  GetField(j, "spec", spec);
  GetField(j, "status", status);
  if (!spec.is_null()) GetField(spec, "nodeName", v.NodeName);
  if (!status.is_null()) GetField(status, "phase", v.Phase);
  v.Spec = std::move(spec);
}

struct Resources {
  std::map<std::string, std::string> Requests, Limits;
};
void from_json(const Json& j, Resources& v) {
  v = {};
  GetField(j, "requests", v.Requests);
  GetField(j, "limits", v.Limits);
}
struct Container {
  Resources Resources_;
};
void from_json(const Json& j, Container& v) {
  v = {};
  GetField(j, "resources", v.Resources_);
}

Result<Quantity> Amount(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return Quantity();
  return Quantity::Parse(it->second);
}

// The items of a field that may be absent; a number such as 3.
uint64_t Count(const Json& obj, std::initializer_list<const char*> path) {
  const Json* cur = &obj;
  for (const char* k : path) {
    if (!cur->is_object()) return 0;
    auto it = cur->find(k);
    if (it == cur->end()) return 0;
    cur = &*it;
  }
  if (cur->is_number_integer() && cur->get<int64_t>() > 0) return cur->get<uint64_t>();
  if (cur->is_array()) return cur->size();
  return 0;
}

const Json* At(const Json& obj, std::initializer_list<const char*> path) {
  const Json* cur = &obj;
  for (const char* k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

std::string LabelsText(const platform::kube::StringMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : " ") + k + ":" + v;
    first = false;
  }
  return out + "]";
}

}  // namespace

void from_json(const Json& j, NodeObject& v) {
  v = {};
  GetField(j, "metadata", v.Metadata);
  Json spec, status;
  GetField(j, "spec", spec);
  GetField(j, "status", status);
  if (!spec.is_null()) {
    std::vector<Json> taints;
    GetField(spec, "taints", taints);
    for (const auto& t : taints) {
      std::string key;
      GetField(t, "key", key);
      v.TaintKeys.push_back(key);
    }
  }
  if (!status.is_null()) {
    GetField(status, "allocatable", v.Allocatable);
    GetField(status, "capacity", v.Capacity);
    std::vector<Json> conds;
    GetField(status, "conditions", conds);
    for (const auto& c : conds) {
      NodeCondition nc;
      GetField(c, "type", nc.Type);
      GetField(c, "status", nc.Status);
      GetField(c, "message", nc.Message);
      GetField(c, "reason", nc.Reason);
      v.Conditions.push_back(std::move(nc));
    }
    Json info;
    GetField(status, "nodeInfo", info);
    if (!info.is_null()) GetField(info, "kubeletVersion", v.KubeletVersion);
  }
}

void ResourceUsage::Add(const ResourceUsage& o) {
  CPURequests.Add(o.CPURequests);
  CPULimits.Add(o.CPULimits);
  MemoryRequests.Add(o.MemoryRequests);
  MemoryLimits.Add(o.MemoryLimits);
}

void ResourceUsage::Multiply(uint64_t n) {
  if (n == 0) {
    *this = ResourceUsage{};
    return;
  }
  const ResourceUsage one = *this;
  for (uint64_t i = 1; i < n; ++i) Add(one);
}

Result<ResourceUsage> GetPodSpecResourceUsage(const Json& spec) {
  ResourceUsage total;
  std::vector<Container> containers;
  try {
    if (!spec.is_null()) GetField(spec, "containers", containers);
  } catch (const platform::jsonfield::FieldError& e) {
    return Status::Error(std::string("spec.") + e.what());
  }
  for (const auto& c : containers) {
    ResourceUsage u;
    auto cr = Amount(c.Resources_.Requests, "cpu");
    auto cl = Amount(c.Resources_.Limits, "cpu");
    auto mr = Amount(c.Resources_.Requests, "memory");
    auto ml = Amount(c.Resources_.Limits, "memory");
    for (auto* r : {&cr, &cl, &mr, &ml}) {
      if (!r->ok()) return r->status();
    }
    u.CPURequests = *cr;
    u.CPULimits = *cl;
    u.MemoryRequests = *mr;
    u.MemoryLimits = *ml;
    total.Add(u);
  }
  return total;
}

const std::map<std::string, GroupVersionResource>& DefaultGVRMap() {
  // Cron jobs at batch/v1: batch/v1beta1 is served by no cluster since
  // Kubernetes 1.25, so no cron job would ever be recorded.
  static const auto* m = new std::map<std::string, GroupVersionResource>{
      {"nodes", {"", "v1", "nodes"}},
      {"pods", {"", "v1", "pods"}},
      {"namespaces", {"", "v1", "namespaces"}},
      {"componentstatuses", {"", "v1", "componentstatuses"}},
      {"deployments", {"apps", "v1", "deployments"}},
      {"replicasets", {"apps", "v1", "replicasets"}},
      {"daemonsets", {"apps", "v1", "daemonsets"}},
      {"statefulsets", {"apps", "v1", "statefulsets"}},
      {"jobs", {"batch", "v1", "jobs"}},
      {"cronjobs", {"batch", "v1", "cronjobs"}},
  };
  return *m;
}

std::string getNodeRole(const platform::log_::Logger& log, const NodeObject& node) {
  const auto& labels = node.Metadata.labels;
  auto has = [&](const char* key) {
    return labels.count(key) > 0 ||
           std::find(node.TaintKeys.begin(), node.TaintKeys.end(), key) != node.TaintKeys.end();
  };
  const std::string& name = node.Metadata.name;
  if (has(kControlPlaneRole) || has(kMasterRole)) {
    if (log.Enabled(platform::log_::Level::kDebug)) {
      log.Debugf(
          "getNodeRole:: Identified node %s as [%s] because it has label for master role or taint "
          "key for master node with labels [%s] and taint [%s]",
          name.c_str(), kMaster, LabelsText(labels).c_str(), Join(node.TaintKeys).c_str());
    }
    return kMaster;
  }
  if (log.Enabled(platform::log_::Level::kDebug)) {
    if (labels.count(kNodeRole) > 0 || node.TaintKeys.empty()) {
      log.Debugf(
          "getNodeRole:: Identified node %s as [%s] because it has no taints or has label for "
          "worker node with labels [%s] and taints [%s]",
          name.c_str(), kWorker, LabelsText(labels).c_str(), Join(node.TaintKeys).c_str());
    } else {
      log.Debugf("Taints for the undefined worker role for node %s is [%s] and label is [%s]",
                 name.c_str(), Join(node.TaintKeys).c_str(), LabelsText(labels).c_str());
    }
  }
  return kWorker;
}

std::pair<std::string, std::string> parseNodeCondition(const platform::log_::Logger& log,
                                                       const NodeObject& node) {
  const std::string& name = node.Metadata.name;
  log.Debugf("parseNodeCondition::Calculating node health for node %s", name.c_str());
  std::string health, message;
  int c = 0;
  const int n = static_cast<int>(node.Conditions.size());
  for (const auto& cond : node.Conditions) {
    if (cond.Type == "Ready") {
      if (cond.Status == "True") {
        health = "HEALTHY";
        message = "Healthy";
      } else if (cond.Status == "False") {
        health = "UNHEALTHY";
        message =
            Sprintf("NodeReady condition of the node is false with message: [%s] and reason: [%s]",
                    cond.Message.c_str(), cond.Reason.c_str());
      } else {
        health = "UNKNOWN";
        message = Sprintf(
            "retrieved unexpected status [%s] of NodeReady condition for the node with message: "
            "[%s]",
            cond.Status.c_str(), cond.Message.c_str());
      }
    } else if (cond.Status == "True") {
      ++c;
    }
  }
  if (health == "HEALTHY" && c > 0) {
    if (c < (n + 1) / 2) {
      health = "WARNING";
      message = c == 1 ? Sprintf("%d node condition is in alarming condition state.", c)
                       : Sprintf("%d node conditions are in alarming condition state.", c);
    } else {
      health = "UNHEALTHY";
      message = Sprintf("%d node conditions are in alarming condition state.", c);
    }
    log.Debugf(
        "parseNodeCondition:: returning node health [%s] based on the Unhealthy Condition count "
        "{%d} for node %s where total number of conditions is {%d} ",
        health.c_str(), c, name.c_str(), n);
  } else {
    log.Debugf(
        "parseNodeCondition:: returning node health [%s] based on the NodeReady Condition for "
        "node %s",
        health.c_str(), name.c_str());
  }
  return {health, message};
}

Stage::Stage(platform::log_::Logger log, Input input, bool enable_workload, platform::Context exit)
    : exit_(std::move(exit)),
      dynamic_(input.DynamicClient),
      gvrMap_(DefaultGVRMap()),
      input_(std::move(input)),
      log_(log.WithField("stage", "source")),
      enableWorkload_(enable_workload) {
  auto print = [&] {
    std::string text = "map[";
    bool first = true;
    for (const auto& [k, g] : gvrMap_) {
      text += (first ? "" : " ") + k + ":" + g.String();
      first = false;
    }
    log_.Infof("The eventual GVR map is: [%s]", (text + "]").c_str());
  };
  if (!input_.DiscoveryClient) {
    log_.Warn("Use default GVR map due to nil discovery client");
    print();
    return;
  }
  std::vector<platform::kube::APIGroup> groups;
  std::vector<platform::kube::APIResourceList> lists;
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), requestTimeout());
  Status s = input_.DiscoveryClient->ServerGroupsAndResources(ctx, &groups, &lists);
  cancel();
  if (!s.ok()) {
    if (!platform::kube::IsNotFound(s) && !platform::kube::IsForbidden(s)) {
      log_.WithError(s).Warn(
          "Use default GVR map due to failing to discover resource versions with discovery client");
    }
    // Partial results are not used: the whole default map stands.
    print();
    return;
  }
  std::map<std::string, std::vector<GroupVersionResource>> served;
  for (const auto& list : lists) {
    for (const auto& r : list.resources) {
      if (listResourceMap().count(r.name) == 0) continue;
      served[r.name].push_back({list.group_version.group, list.group_version.version, r.name});
    }
  }
  for (auto& [name, gvr] : gvrMap_) {
    auto it = served.find(name);
    if (it == served.end() || it->second.empty()) continue;
    if (std::find(it->second.begin(), it->second.end(), gvr) != it->second.end()) continue;
    gvr = it->second.front();
  }
  print();
}

std::unique_ptr<Stage> NewSourceStage(platform::log_::Logger log, Input input, bool enable_workload,
                                      platform::Context exit) {
  return std::make_unique<Stage>(std::move(log), std::move(input), enable_workload,
                                 std::move(exit));
}

std::chrono::nanoseconds Stage::requestTimeout() const {
  std::chrono::nanoseconds d = input_.Config ? input_.Config->RunInterval : kMinRequestTimeout;
  return std::max<std::chrono::nanoseconds>(d, kMinRequestTimeout);
}

std::string Stage::clusterID() const {
  const auto& c = input_.Config;
  if (c && c->ExtensionConfig && c->ExtensionConfig->AuthConfig) {
    return c->ExtensionConfig->AuthConfig->ClusterRid;
  }
  return "";
}

std::string Stage::featureFlagNamespace() const {
  const auto& c = input_.Config;
  if (c && c->ExtensionConfig && c->ExtensionConfig->PelagonConfig) {
    return c->ExtensionConfig->PelagonConfig->FeatureFlagNS;
  }
  return "";
}

void Stage::Cleanup() {
  log_.Debug("Cleaning up the structures");
  output_.Clear();
}

types::Output* Stage::GetOutput() {
  log_.Debug("GetOutput");
  return &output_;
}

bool Stage::checkGVR(const char* reader, const std::string& name, const GroupVersionResource& gvr) {
  if ((gvr.group.empty() && gvr.version.empty() && gvr.resource.empty()) || gvr.resource != name) {
    log_.Errorf("%s::Invalid GVR passed: [%s]", reader, gvr.String().c_str());
    return false;
  }
  return true;
}

bool Stage::listPages(const Context& ctx, const GroupVersionKind& gvk, const std::string& fail,
                      const GroupVersionResource& gvr,
                      const std::function<void(const Unstructured&)>& item, uint64_t* count) {
  platform::kube::ListOptions opts;
  opts.limit = types::MaxListItems;
  *count = 0;
  do {
    // One page at a time: a page is dropped before the next is read.
    platform::kube::UnstructuredList page;
    auto [rctx, cancel] = platform::WithTimeout(ctx, requestTimeout());
    Status s = input_.MgrClient->List(rctx, gvk, "", page, opts);
    cancel();
    if (!s.ok()) {
      log_.WithError(s).Errorf("%s", Sprintf(fail.c_str(), gvr.String().c_str()).c_str());
      return false;
    }
    for (const auto& obj : page.items) item(obj);
    *count += page.items.size();
    opts.continue_token = page.continue_token;
  } while (!opts.continue_token.empty());
  return true;
}

struct Stage::Kind {
  const char* reader;
  const char* resource;
  const char* group;  // empty: the GVR map's group and version
  const char* version;
  const char* kind;
  const char* record_kind;
  bool cron;
};

platform::Status Stage::Run(const Context& ctx) {
  log_.Debug("Run source stage");
  // Node and pod counts read in part would rate the cluster on what could
  // be read: such a cycle reports nothing.
  if (!getNodes(ctx, gvrMap_["nodes"])) {
    log_.Error("the nodes could not be read in full; no health is reported for this cycle");
    return Status::Error("node listing failed");
  }
  getNamespaces(ctx, gvrMap_["namespaces"]);
  if (!getAndProcessPods(ctx, gvrMap_["pods"])) {
    log_.Error("the pods could not be read in full; no health is reported for this cycle");
    return Status::Error("pod listing failed");
  }
  output_.ComponentStatusList = getComponentStatuses(ctx, gvrMap_["componentstatuses"]);
  const auto& csl = output_.ComponentStatusList->List;
  log_.Infof("Listed %zu %s, %zu %s, %zu %s", output_.Nodes.size(), "nodes",
             output_.Namespaces.size(), "namespaces", csl ? csl->Items.size() : size_t{0},
             "componentstatuses");
  getKubeServerVersion(ctx);
  if (enableWorkload_) {
    static const Kind kinds[] = {
        {"getReplicaSets", "replicasets", "apps", "v1", "ReplicaSet", "ReplicaSet", false},
        {"getDeployments", "deployments", "apps", "v1", "Deployment", "Deployment", false},
        {"getDaemonSets", "daemonsets", "apps", "v1", "DaemonSet", "DaemonSet", false},
        {"getStatefulSets", "statefulsets", "apps", "v1", "StatefulSet", "StatefulSet", false},
        {"getJobs", "jobs", "batch", "v1", "Job", "Job", false},
        {"getCronJobs", "cronjobs", "", "", "CronJob", "Cronjob", true},
    };
    for (const auto& k : kinds) getWorkloads(ctx, k);
  }
  return {};
}

bool Stage::getNodes(const Context& ctx, const GroupVersionResource& gvr) {
  if (!checkGVR("getNodes", "nodes", gvr)) return true;
  output_.Nodes.clear();
  const std::string rid = clusterID(), ffns = featureFlagNamespace();
  uint64_t count = 0;
  bool ok = listPages(
      ctx, {"", "v1", "Node"}, "getNodes::Failed to list nodes(%s)", gvr,
      [&](const Unstructured& obj) {
        NodeObject n;
        try {
          n = obj.content().get<NodeObject>();
        } catch (const std::exception& e) {
          log_.WithError(Status::Error(e.what()))
              .Errorf("getNodes::failed to convert node %s", obj.GetName().c_str());
          return;
        }
        types::Node rec;
        rec.Name = n.Metadata.name;
        rec.Role = getNodeRole(log_, n);
        auto put = [&](const std::map<std::string, std::string>& m, const char* key,
                       Quantity& out) {
          auto q = Amount(m, key);
          if (q.ok()) {
            out = *q;
          } else {
            log_.WithError(q.status())
                .Errorf("getNodes::invalid %s of node %s", key, rec.Name.c_str());
          }
        };
        put(n.Allocatable, "cpu", rec.CPU.Allocatable);
        put(n.Allocatable, "memory", rec.Memory.Allocatable);
        put(n.Capacity, "cpu", rec.CPU.Capacity);
        put(n.Capacity, "memory", rec.Memory.Capacity);
        std::tie(rec.Health, rec.Message) = parseNodeCondition(log_, n);
        rec.Namespace = ffns;
        rec.KubeletVersion = n.KubeletVersion;
        rec.ResourceVersion = n.Metadata.resource_version;
        rec.RID = rid;
        rec.Timestamp = types::NowUnix();
        log_.Debugf("Done the node %s", rec.Name.c_str());
        output_.Nodes[rec.Name] = std::move(rec);
      },
      &count);
  if (ok) log_.Infof("getNodes::Listed %zu nodes(%s)", output_.Nodes.size(), gvr.String().c_str());
  return ok;
}

void Stage::getNamespaces(const Context& ctx, const GroupVersionResource& gvr) {
  if (!checkGVR("getNamespaces", "namespaces", gvr)) return;
  output_.Namespaces.clear();
  const std::string rid = clusterID();
  uint64_t count = 0;
  bool ok = listPages(
      ctx, {"", "v1", "Namespace"}, "getNamespaces::Failed to list namespaces(%s)", gvr,
      [&](const Unstructured& obj) {
        types::Namespace ns;
        ns.Namespace = obj.GetName();
        ns.RID = rid;
        ns.Timestamp = types::NowUnix();
        output_.Namespaces[ns.Namespace] = std::move(ns);
      },
      &count);
  if (ok) {
    log_.Infof("getNamespaces::Listed %zu namespaces(%s)", output_.Namespaces.size(),
               gvr.String().c_str());
  }
}

bool Stage::getAndProcessPods(const Context& ctx, const GroupVersionResource& gvr) {
  if (!checkGVR("getAndProcessPods", "pods", gvr)) return true;
  uint64_t count = 0;
  bool ok = listPages(
      ctx, {"", "v1", "Pod"}, "getAndProcessPods::Failed to list pods(%s)", gvr,
      [&](const Unstructured& obj) {
        PodObject pod;
        try {
          pod = obj.content().get<PodObject>();
        } catch (const std::exception& e) {
          log_.WithError(Status::Error(e.what()))
              .Errorf("getAndProcessPods::failed to convert pod %s", obj.GetName().c_str());
          return;
        }
        auto node = output_.Nodes.find(pod.NodeName);
        if (node == output_.Nodes.end()) {
          log_.Warnf("getAndProcessPods::Failed to find node %s.", pod.NodeName.c_str());
          return;
        }
        auto& n = node->second;
        ++n.TotalNumOfPods;
        if (pod.Phase == "Succeeded" || pod.Phase == "Failed") {
          log_.Warnf("getAndProcessPods::Ignore pod in phase %s on node %s", pod.Phase.c_str(),
                     pod.NodeName.c_str());
          return;
        }
        auto u = GetPodSpecResourceUsage(pod.Spec);
        if (!u.ok()) {
          log_.WithError(u.status())
              .Errorf("getAndProcessPods::failed to read the resources of pod %s",
                      pod.Metadata.name.c_str());
          return;
        }
        log_.Debugf("getAndProcessPods::Pod: %s, %s, %s, %s, %s", pod.Metadata.name.c_str(),
                    u->MemoryRequests.String().c_str(), u->MemoryLimits.String().c_str(),
                    u->CPURequests.String().c_str(), u->CPULimits.String().c_str());
        ++n.NumOfPods;
        n.Memory.Requests.Add(u->MemoryRequests);
        n.Memory.Limits.Add(u->MemoryLimits);
        n.CPU.Requests.Add(u->CPURequests);
        n.CPU.Limits.Add(u->CPULimits);
        auto ns = output_.Namespaces.find(pod.Metadata.namespace_);
        if (ns == output_.Namespaces.end()) {
          log_.Warnf("getAndProcessPods::failed to find namespace %s.",
                     pod.Metadata.namespace_.c_str());
          return;
        }
        ns->second.Memory.Requests.Add(u->MemoryRequests);
        ns->second.Memory.Limits.Add(u->MemoryLimits);
        ns->second.CPU.Requests.Add(u->CPURequests);
        ns->second.CPU.Limits.Add(u->CPULimits);
        ns->second.Timestamp = types::NowUnix();
        ++ns->second.NumOfPods;
      },
      &count);
  if (ok) {
    log_.Infof("getAndProcessPods::Listed %llu pods(%s)", static_cast<unsigned long long>(count),
               gvr.String().c_str());
  }
  return ok;
}

types::ComponentStatusSource Stage::getComponentStatuses(const Context& ctx,
                                                         const GroupVersionResource& gvr) {
  types::ComponentStatusSource out;
  if (!checkGVR("getComponentStatuses", "componentstatuses", gvr)) {
    out.Err =
        Sprintf("Invalid GVR passed [%s] when listing component status", gvr.String().c_str());
    return out;
  }
  if (!dynamic_) {
    out.Err = "Nil list returned from k8s apiServer";
    log_.Error("getComponentStatuses::Nil list returned from k8s apiServer");
    return out;
  }
  auto [rctx, cancel] = platform::WithTimeout(ctx, requestTimeout());
  auto list = dynamic_->List(rctx, gvr, "");
  cancel();
  if (!list.ok()) {
    out.Err = list.status().message();
    log_.WithError(list.status())
        .Errorf("getComponentStatuses::Failed to list componentstatus(%s)", gvr.String().c_str());
    return out;
  }
  types::ComponentStatusList typed;
  typed.APIVersion = list->api_version;
  typed.Kind = list->kind;
  typed.Metadata.resource_version = list->resource_version;
  typed.Metadata.continue_token = list->continue_token;
  for (const auto& item : list->items) {
    try {
      typed.Items.push_back(item.content().get<types::ComponentStatus>());
    } catch (const std::exception& e) {
      log_.WithError(Status::Error(e.what()))
          .Error("convertUnstructuredToComponentStatusList::failed to convert componentStatusList");
    }
  }
  log_.Infof("getComponentStatuses::Listed %zu componentstatuses(%s)", typed.Items.size(),
             gvr.String().c_str());
  out.List = std::move(typed);
  return out;
}

void Stage::getKubeServerVersion(const Context& ctx) {
  if (!input_.DiscoveryClient) {
    log_.Error("getKubeServerVersion::discovery client from input is nil");
    return;
  }
  auto [rctx, cancel] = platform::WithTimeout(ctx, requestTimeout());
  auto v = input_.DiscoveryClient->ServerVersion(rctx);
  cancel();
  if (!v.ok()) {
    log_.WithError(v.status()).Error("getKubeServerVersion::failed to get kube server version");
    return;
  }
  output_.KubeServerVersion = v->git_version;
}

void Stage::getWorkloads(const Context& ctx, const Kind& k) {
  const GroupVersionResource gvr = gvrMap_[k.resource];
  if (!checkGVR(k.reader, k.resource, gvr)) return;
  // Cron jobs are listed at the map's version (batch/v1 by default); the
  // fields read are the same in every version.
  GroupVersionKind gvk = k.cron ? GroupVersionKind{gvr.group, gvr.version, k.kind}
                                : GroupVersionKind{k.group, k.version, k.kind};
  std::string singular(k.resource);
  singular.pop_back();
  const std::string rid = clusterID(), ffns = featureFlagNamespace();
  uint64_t count = 0;
  bool ok = listPages(
      ctx, gvk, std::string(k.reader) + "::Failed to list " + singular + "(%s)", gvr,
      [&](const Unstructured& obj) {
        const Json& c = obj.content();
        const Json* spec = k.cron ? At(c, {"spec", "jobTemplate", "spec", "template", "spec"})
                                  : At(c, {"spec", "template", "spec"});
        auto u = GetPodSpecResourceUsage(spec ? *spec : Json());
        if (!u.ok()) {
          log_.WithError(u.status())
              .Errorf("%s::failed to read the pod template of %s", k.reader, obj.GetName().c_str());
          return;
        }
        uint64_t n = 0;
        if (k.cron) {
          n = Count(c, {"status", "active"});
        } else if (std::string(k.kind) == "DaemonSet") {
          n = Count(c, {"status", "numberReady"});
        } else if (std::string(k.kind) == "Job") {
          n = Count(c, {"status", "active"});
        } else {
          n = Count(c, {"status", "replicas"});
        }
        u->Multiply(n);
        types::Workload w;
        w.ResourceName = obj.GetName();
        w.Namespace = obj.GetNamespace();
        w.Kind = k.record_kind;
        w.CPU = {u->CPURequests, u->CPULimits};
        w.Memory = {u->MemoryRequests, u->MemoryLimits};
        w.Timestamp = types::NowUnix();
        w.RID = rid;
        w.ObjectNamespace = ffns;
        w.NumOfPods = n;
        output_.Workloads.push_back(std::move(w));
      },
      &count);
  if (ok) {
    log_.Infof("%s::Listed %llu %s(%s)", k.reader, static_cast<unsigned long long>(count),
               k.resource, gvr.String().c_str());
  }
}

}  // namespace agent::pkg::cluster_health_extension::source
