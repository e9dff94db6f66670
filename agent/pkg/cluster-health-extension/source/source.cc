/*
 * Reads the state of a Kubernetes cluster into one output: nodes with their role and health,
 * namespaces, component statuses, the server version and, if enabled, workloads. The constructor
 * settles at which group and version each resource is read, and Run then lists them one after
 * another. Nodes and namespaces come first because the pods are not recorded themselves: their
 * resource amounts are added to the node and namespace records already in the output. A failed
 * listing of nodes, namespaces or pods ends the cycle with an error, while failures in the later
 * steps are logged and leave their part of the output unfilled. The output belongs to the stage
 * and is handed out by pointer, so it has to be read before Cleanup clears it.
 */
#include "agent/pkg/cluster-health-extension/source/source.h"

#include <algorithm>

#include "platform/jsonfield/fields.h"
#include "platform/kube/errors.h"
#include "platform/strings/strings.h"

namespace agent::pkg::cluster_health_extension::source {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::jsonfield::GetField;
using platform::kube::GroupVersionKind;
using platform::kube::Json;
using platform::kube::Unstructured;
using platform::strings::Sprintf;
using types::Quantity;

namespace {

constexpr char kMaster[] = "MASTER";
constexpr char kWorker[] = "WORKER";
// Looked up both as a label key and as a taint key. The presence of the key decides, not its
// value.
constexpr char kControlPlaneRole[] = "node-role.kubernetes.io/control-plane";
constexpr char kMasterRole[] = "node-role.kubernetes.io/master";
constexpr char kNodeRole[] = "node-role.kubernetes.io/node";
// Lower bound for the time one API request may take, used when the run interval is shorter or no
// configuration is given.
constexpr std::chrono::seconds kMinRequestTimeout{10};

// What the stage reads of a pod.
struct PodObject {
  platform::manager::ObjectMeta metadata;
  std::string node_name;
  std::string phase;
  // Kept undecoded, as GetPodSpecResourceUsage does the decoding. A bad container entry is then
  // reported as a resource error, after the pod has been counted in its node's total.
  Json spec;
};

void from_json(const Json& j, PodObject& v) {
  v = {};
  GetField(j, "metadata", v.metadata);
  Json spec, status;
  GetField(j, "spec", spec);
  GetField(j, "status", status);
  // Stays empty for a pod that isn't scheduled yet. Such a pod later matches no node and is
  // skipped.
  if (!spec.is_null()) GetField(spec, "nodeName", v.node_name);
  if (!status.is_null()) GetField(status, "phase", v.phase);
  // Moved last, because the node name is read from `spec` above.
  v.spec = std::move(spec);
}

// The amounts stay text here and are parsed by Amount, so that a malformed one gives an error for
// that amount.
struct Resources {
  std::map<std::string, std::string> requests, limits;
};
void from_json(const Json& j, Resources& v) {
  v = {};
  GetField(j, "requests", v.requests);
  GetField(j, "limits", v.limits);
}
struct Container {
  Resources resources;
};
void from_json(const Json& j, Container& v) {
  v = {};
  GetField(j, "resources", v.resources);
}
// What is read of a pod spec or a pod template's spec.
struct PodSpec {
  // The other lists of a pod spec, such as init containers, are not read, so they add nothing to
  // the sums.
  std::vector<Container> containers;
};
void from_json(const Json& j, PodSpec& v) {
  v = {};
  GetField(j, "containers", v.containers);
}

// Tells a missing amount from a bad one: without the key the result is zero, as a container need
// not state requests or limits, while a text that can't be parsed is an error.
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
  // Serves two shapes of one status field. A Job's `active` is a number, so 3 gives 3; a CronJob's
  // `active` is a list of running jobs, so two entries give 2. Zero, a negative number or another
  // type gives 0.
  if (cur->is_number_integer() && cur->get<int64_t>() > 0) return cur->get<uint64_t>();
  if (cur->is_array()) return cur->size();
  return 0;
}

// Follows the keys into nested objects and returns null as soon as a step is missing or isn't an
// object. The result points into `obj` and is valid only as long as `obj` is.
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

// Text for log lines, with the items parted by blanks: "a" and "b" give "[a b]", and an empty list
// gives "[]".
std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// Log text for labels in the form "map[k1:v1 k2:v2]".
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

// One kind the stage reads: the resource name it is looked up by (in
// discovery and in the GVR map), the group and version it is read at unless
// discovery serves it only elsewhere, and its kind. Workloads also name
// their reader (the log prefix), the kind of their record, the status field
// that counts their pods, and whether the pod template sits in a job
// template.
struct HealthKind {
  // Must match the plural name used by discovery exactly, since it is compared with served names
  // and is also the key of the GVR map. The type stands outside the unnamed namespace because
  // Stage::GetWorkloads takes it as a parameter.
  const char* resource;
  const char* group;
  const char* version;
  const char* kind;
  const char* reader = nullptr;  // null: not a workload
  const char* record_kind = nullptr;
  // For daemon sets this is the number of ready pods, for jobs and cron jobs the active ones, and
  // for the others the replicas. The template's amounts are multiplied by it.
  const char* pod_count = nullptr;
  bool cron = false;
};

namespace {

// Every kind read, workloads in the order their records are made. Cron jobs
// at batch/v1: batch/v1beta1 is served by no cluster since Kubernetes 1.25,
// so no cron job would ever be recorded.
constexpr HealthKind kKinds[] = {
    {"nodes", "", "v1", "Node"},
    {"pods", "", "v1", "Pod"},
    {"namespaces", "", "v1", "Namespace"},
    {"componentstatuses", "", "v1", "ComponentStatus"},
    {"replicasets", "apps", "v1", "ReplicaSet", "getReplicaSets", "ReplicaSet", "replicas"},
    {"deployments", "apps", "v1", "Deployment", "getDeployments", "Deployment", "replicas"},
    {"daemonsets", "apps", "v1", "DaemonSet", "getDaemonSets", "DaemonSet", "numberReady"},
    {"statefulsets", "apps", "v1", "StatefulSet", "getStatefulSets", "StatefulSet", "replicas"},
    {"jobs", "batch", "v1", "Job", "getJobs", "Job", "active"},
    {"cronjobs", "batch", "v1", "CronJob", "getCronJobs", "Cronjob", "active", true},
};

// Returns a pointer into the constant table, which stays valid for the whole program, or null for
// a resource the stage doesn't read.
const HealthKind* FindKind(const std::string& resource) {
  for (const auto& k : kKinds) {
    if (resource == k.resource) return &k;
  }
  return nullptr;
}

// The kind a listing of `gvr` asks for: the table's kind of the resource,
// at the group and version of `gvr`.
GroupVersionKind KindOf(const GroupVersionResource& gvr) {
  const HealthKind* k = FindKind(gvr.resource);
  // The version comes from `gvr`, not from the table, so a resource that discovery moved elsewhere
  // is listed where it is served.
  return {gvr.group, gvr.version, k == nullptr ? "" : k->kind};
}

}  // namespace

// Starts from an empty value, so nothing of an earlier decode remains. A missing spec or status
// leaves its fields empty, and such a node is still recorded.
void from_json(const Json& j, NodeObject& v) {
  v = {};
  GetField(j, "metadata", v.metadata);
  Json spec, status;
  GetField(j, "spec", spec);
  GetField(j, "status", status);
  if (!spec.is_null()) {
    std::vector<Json> taints;
    GetField(spec, "taints", taints);
    for (const auto& t : taints) {
      std::string key;
      GetField(t, "key", key);
      // A taint without a key is kept as an empty text, so the list's size equals the number of
      // taints; GetNodeRole logs a node without taints differently.
      v.taint_keys.push_back(key);
    }
  }
  if (!status.is_null()) {
    GetField(status, "allocatable", v.allocatable);
    GetField(status, "capacity", v.capacity);
    std::vector<Json> conds;
    GetField(status, "conditions", conds);
    for (const auto& c : conds) {
      NodeCondition nc;
      GetField(c, "type", nc.type);
      GetField(c, "status", nc.status);
      GetField(c, "message", nc.message);
      GetField(c, "reason", nc.reason);
      v.conditions.push_back(std::move(nc));
    }
    Json info;
    GetField(status, "nodeInfo", info);
    if (!info.is_null()) GetField(info, "kubeletVersion", v.kubelet_version);
  }
}

void ResourceUsage::Add(const ResourceUsage& o) {
  cpu_requests.Add(o.cpu_requests);
  cpu_limits.Add(o.cpu_limits);
  memory_requests.Add(o.memory_requests);
  memory_limits.Add(o.memory_limits);
}

void ResourceUsage::Multiply(uint64_t n) {
  // By doubling: a replica count near 2^31 costs some sixty additions, not
  // 2^31. Amounts never wrap: past their kept digits they round up.
  ResourceUsage product;
  ResourceUsage power = *this;
  while (n != 0) {
    // Takes the powers of two that make up n. For n = 5, binary 101, the product gets the single
    // amount, skips the double and adds the fourfold: 1 + 4 = 5. With n = 0 the loop doesn't run
    // and the usage becomes zero.
    if (n & 1) product.Add(power);
    n >>= 1;
    // No bit is left after the last round, so a further doubling would be wasted and would only
    // push the amounts closer to where they are rounded.
    if (n != 0) {
      // A copy, so that Add never gets the object it is changing as its own argument.
      const ResourceUsage twice = power;
      power.Add(twice);
    }
  }
  *this = product;
}

// Sums the requests and limits of the containers in a pod spec; two containers asking for 100m and
// 200m of CPU give 300m. One amount that can't be parsed fails the whole spec, so a caller never
// works with a partial sum.
Result<ResourceUsage> GetPodSpecResourceUsage(const Json& spec) {
  ResourceUsage total;
  auto decoded = platform::jsonfield::DecodeAs<PodSpec>(spec);
  // The prefix completes the field path in the decoder's message, as decoding started below
  // `spec`.
  if (!decoded.ok()) return Status::Error("spec." + decoded.status().message());
  for (const auto& c : decoded->containers) {
    ResourceUsage u;
    auto cr = Amount(c.resources.requests, "cpu");
    auto cl = Amount(c.resources.limits, "cpu");
    auto mr = Amount(c.resources.requests, "memory");
    auto ml = Amount(c.resources.limits, "memory");
    // The four results are checked before one of them is read, because a failed one holds no
    // amount.
    for (auto* r : {&cr, &cl, &mr, &ml}) {
      if (!r->ok()) return r->status();
    }
    u.cpu_requests = *cr;
    u.cpu_limits = *cl;
    u.memory_requests = *mr;
    u.memory_limits = *ml;
    total.Add(u);
  }
  return total;
}

const std::map<std::string, GroupVersionResource>& DefaultGVRMap() {
  // Built on first use and never freed, so the reference stays valid even while other static
  // objects are destroyed at exit. Stage takes a copy, which discovery may then change.
  static const auto* m = [] {
    auto* out = new std::map<std::string, GroupVersionResource>;
    for (const auto& k : kKinds)
      out->emplace(k.resource, GroupVersionResource{k.group, k.version, k.resource});
    return out;
  }();
  return *m;
}

// A control-plane or master key, as a label or as a taint, makes the node a MASTER, and anything
// else is a WORKER. The taints count as well because a node can carry the taint without the label.
std::string GetNodeRole(const platform::log_::Logger& log, const NodeObject& node) {
  const auto& labels = node.metadata.labels;
  auto has = [&](const char* key) {
    return labels.count(key) > 0 ||
           std::find(node.taint_keys.begin(), node.taint_keys.end(), key) != node.taint_keys.end();
  };
  const std::string& name = node.metadata.name;
  if (has(kControlPlaneRole) || has(kMasterRole)) {
    // The level is checked first because the texts for labels and taints are built before the
    // call, even if the line is then dropped.
    if (log.Enabled(platform::log_::Level::kDebug)) {
      log.Debugf(
          "getNodeRole:: Identified node %s as [%s] because it has label for master role or taint "
          "key for master node with labels [%s] and taint [%s]",
          name.c_str(), kMaster, LabelsText(labels).c_str(), Join(node.taint_keys).c_str());
    }
    return kMaster;
  }
  if (log.Enabled(platform::log_::Level::kDebug)) {
    // Chooses the log text alone. A node with other taints and no worker label is logged as
    // undefined, but is still returned as WORKER below.
    if (labels.count(kNodeRole) > 0 || node.taint_keys.empty()) {
      log.Debugf(
          "getNodeRole:: Identified node %s as [%s] because it has no taints or has label for "
          "worker node with labels [%s] and taints [%s]",
          name.c_str(), kWorker, LabelsText(labels).c_str(), Join(node.taint_keys).c_str());
    } else {
      log.Debugf("Taints for the undefined worker role for node %s is [%s] and label is [%s]",
                 name.c_str(), Join(node.taint_keys).c_str(), LabelsText(labels).c_str());
    }
  }
  return kWorker;
}

// Rates a node in two steps. The Ready condition gives the base health; the other conditions
// report trouble when they are "True", such as MemoryPressure, and can only lower a HEALTHY
// rating. Without a Ready condition both texts stay empty, whatever the other conditions say, and
// the sink reports such an empty health as UNKNOWN.
std::pair<std::string, std::string> ParseNodeCondition(const platform::log_::Logger& log,
                                                       const NodeObject& node) {
  const std::string& name = node.metadata.name;
  log.Debugf("parseNodeCondition::Calculating node health for node %s", name.c_str());
  std::string health, message;
  int c = 0;
  const int n = static_cast<int>(node.conditions.size());
  for (const auto& cond : node.conditions) {
    if (cond.type == "Ready") {
      if (cond.status == "True") {
        health = "HEALTHY";
        message = "Healthy";
      } else if (cond.status == "False") {
        health = "UNHEALTHY";
        message =
            Sprintf("NodeReady condition of the node is false with message: [%s] and reason: [%s]",
                    cond.message.c_str(), cond.reason.c_str());
      } else {
        // Reached for a Ready status other than "True" or "False". Kubernetes sets "Unknown" when
        // the node has stopped reporting.
        health = "UNKNOWN";
        message = Sprintf(
            "retrieved unexpected status [%s] of NodeReady condition for the node with message: "
            "[%s]",
            cond.status.c_str(), cond.message.c_str());
      }
    } else if (cond.status == "True") {
      // Counts the alarming conditions. A status of "Unknown" on a condition other than Ready is
      // not counted.
      ++c;
    }
  }
  if (health == "HEALTHY" && c > 0) {
    // The limit is half of all conditions, rounded up, with Ready included in n. With n = 5 it is
    // 3, so one or two alarms give WARNING and three give UNHEALTHY; with n = 4 two are already
    // enough.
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

// Settles the GVR map once for the life of the stage, starting from the defaults and adjusting it
// to what discovery reports. `dynamic_` reads the parameter that the initialiser of `input_` moves
// away, and members are initialised in the order the class declares them, so `dynamic_` has to be
// declared first.
Stage::Stage(platform::log_::Logger log, Input input, bool enable_workload, platform::Context exit)
    : exit_(std::move(exit)),
      dynamic_(input.dynamic_client),
      gvr_map_(DefaultGVRMap()),
      input_(std::move(input)),
      log_(log.WithField("stage", "source")),
      enable_workload_(enable_workload) {
  auto print = [&] {
    std::string text = "map[";
    bool first = true;
    for (const auto& [k, g] : gvr_map_) {
      text += (first ? "" : " ") + k + ":" + g.String();
      first = false;
    }
    log_.Infof("The eventual GVR map is: [%s]", (text + "]").c_str());
  };
  if (!input_.discovery_client) {
    log_.Warn("Use default GVR map due to nil discovery client");
    print();
    return;
  }
  std::vector<platform::kube::APIGroup> groups;
  std::vector<platform::kube::APIResourceList> lists;
  auto [ctx, cancel] = platform::WithTimeout(Context::Background(), RequestTimeout());
  Status s = input_.discovery_client->ServerGroupsAndResources(ctx, &groups, &lists);
  cancel();
  if (!s.ok()) {
    // "Not found" and "forbidden" go without a warning. The default map is used for them just as
    // for the other errors.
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
      // Leaves out what the stage doesn't read. Subresources drop out too, since discovery names
      // them like "pods/log".
      if (FindKind(r.name) == nullptr) continue;
      served[r.name].push_back({list.group_version.group, list.group_version.version, r.name});
    }
  }
  for (auto& [name, gvr] : gvr_map_) {
    auto it = served.find(name);
    // A resource that discovery doesn't list keeps its default entry, and a problem with it shows
    // when it is listed.
    if (it == served.end() || it->second.empty()) continue;
    // The default wins wherever it is served, whatever else offers the same name. The metrics API,
    // for example, also serves "nodes" and "pods", and without this line its entries could replace
    // the core ones.
    if (std::find(it->second.begin(), it->second.end(), gvr) != it->second.end()) continue;
    // Served only elsewhere: the first entry is taken, in the order in which discovery returned
    // the lists.
    gvr = it->second.front();
  }
  print();
}

std::unique_ptr<Stage> NewSourceStage(platform::log_::Logger log, Input input, bool enable_workload,
                                      platform::Context exit) {
  return std::make_unique<Stage>(std::move(log), std::move(input), enable_workload,
                                 std::move(exit));
}

// The run interval, but at least ten seconds: an interval of 5 s gives 10 s, one of 60 s gives 60
// s. The limit applies to a single request, so a listing of several pages may take longer in
// total.
std::chrono::nanoseconds Stage::RequestTimeout() const {
  std::chrono::nanoseconds d = input_.config ? input_.config->run_interval : kMinRequestTimeout;
  return std::max<std::chrono::nanoseconds>(d, kMinRequestTimeout);
}

// An empty text stands for a configuration that lacks one of the nested parts. The records are
// then made with an empty id.
std::string Stage::ClusterId() const {
  const auto& c = input_.config;
  if (c && c->extension_config && c->extension_config->auth_config) {
    return c->extension_config->auth_config->cluster_rid;
  }
  return "";
}

std::string Stage::FeatureFlagNamespace() const {
  const auto& c = input_.config;
  if (c && c->extension_config && c->extension_config->pelagon_config) {
    return c->extension_config->pelagon_config->feature_flag_ns;
  }
  return "";
}

void Stage::Cleanup() {
  log_.Debug("Cleaning up the structures");
  output_.Clear();
}

types::Output* Stage::GetOutput() {
  log_.Debug("GetOutput");
  // Points at the stage's own member, so the caller must not keep it beyond the stage, and its
  // content changes with the next Run or Cleanup.
  return &output_;
}

// Guards against an entry that doesn't belong to the reader. Indexing the GVR map with a missing
// key yields an empty entry, which is refused here before a request is made.
bool Stage::CheckGvr(const char* reader, const std::string& name, const GroupVersionResource& gvr) {
  if ((gvr.group.empty() && gvr.version.empty() && gvr.resource.empty()) || gvr.resource != name) {
    log_.Errorf("%s::Invalid GVR passed: [%s]", reader, gvr.String().c_str());
    return false;
  }
  return true;
}

// Lists a kind across all namespaces and hands the objects to `item` page by page. `fail` is a
// format with one %s, which is filled with the GVR. When a later page fails the result is false,
// but the objects of the earlier pages have already been handed over, so the caller must treat
// what it gathered as incomplete.
bool Stage::ListPages(const Context& ctx, const GroupVersionKind& gvk, const std::string& fail,
                      const GroupVersionResource& gvr,
                      const std::function<void(const Unstructured&)>& item, uint64_t* count) {
  platform::kube::ListOptions opts;
  opts.limit = types::kMaxListItems;
  *count = 0;
  do {
    // One page at a time: a page is dropped before the next is read.
    platform::kube::UnstructuredList page;
    // A fresh time limit for each page, so a large cluster isn't cut off because its pages add up.
    auto [rctx, cancel] = platform::WithTimeout(ctx, RequestTimeout());
    Status s = input_.mgr_client->List(rctx, gvk, "", page, opts);
    cancel();
    if (!s.ok()) {
      // The finished text is passed as an argument rather than as the format, so a percent sign in
      // it can't be read as a placeholder.
      log_.WithError(s).Errorf("%s", Sprintf(fail.c_str(), gvr.String().c_str()).c_str());
      return false;
    }
    for (const auto& obj : page.items) item(obj);
    *count += page.items.size();
    // The token tells the server where the next page starts; an empty one marks the last page.
    opts.continue_token = page.continue_token;
  } while (!opts.continue_token.empty());
  return true;
}

platform::Status Stage::Run(const Context& ctx) {
  log_.Debug("Run source stage");
  // Node, namespace and pod counts read in part would rate the cluster on
  // what could be read: such a cycle reports nothing.
  if (!GetNodes(ctx, gvr_map_["nodes"])) {
    log_.Error("the nodes could not be read in full; no health is reported for this cycle");
    return Status::Error("node listing failed");
  }
  // Must come before the pods, which are added to the namespace records made here.
  if (!GetNamespaces(ctx, gvr_map_["namespaces"])) {
    log_.Error("the namespaces could not be read in full; no health is reported for this cycle");
    return Status::Error("namespace listing failed");
  }
  if (!GetAndProcessPods(ctx, gvr_map_["pods"])) {
    log_.Error("the pods could not be read in full; no health is reported for this cycle");
    return Status::Error("pod listing failed");
  }
  // A failure from here on doesn't end the cycle. For component statuses the error text travels in
  // the result, in place of the list.
  output_.component_status_list = GetComponentStatuses(ctx, gvr_map_["componentstatuses"]);
  const auto& csl = output_.component_status_list->list;
  log_.Infof("Listed %zu %s, %zu %s, %zu %s", output_.nodes.size(), "nodes",
             output_.namespaces.size(), "namespaces", csl ? csl->items.size() : size_t{0},
             "componentstatuses");
  GetKubeServerVersion(ctx);
  if (enable_workload_) {
    for (const auto& k : kKinds) {
      // Kinds without a reader were handled above. GetWorkloads adds to the output without
      // clearing it, unlike the node and namespace readers, so the output has to be cleared
      // between two runs or the earlier records remain.
      if (k.reader != nullptr) GetWorkloads(ctx, k);
    }
  }
  return {};
}

bool Stage::GetNodes(const Context& ctx, const GroupVersionResource& gvr) {
  // An invalid GVR is logged and skipped without failing the cycle; false is kept for a listing
  // that failed.
  if (!CheckGvr("getNodes", "nodes", gvr)) return true;
  output_.nodes.clear();
  const std::string rid = ClusterId(), ffns = FeatureFlagNamespace();
  uint64_t count = 0;
  bool ok = ListPages(
      ctx, KindOf(gvr), "getNodes::Failed to list nodes(%s)", gvr,
      [&](const Unstructured& obj) {
        auto decoded = platform::jsonfield::DecodeAs<NodeObject>(obj.content());
        if (!decoded.ok()) {
          log_.WithError(decoded.status())
              .Errorf("getNodes::failed to convert node %s", obj.GetName().c_str());
          // One node that can't be decoded doesn't stop the listing. It gets no record, so its
          // pods are later skipped with a warning that the node was not found.
          return;
        }
        const NodeObject& n = *decoded;
        types::Node rec;
        rec.name = n.metadata.name;
        rec.role = GetNodeRole(log_, n);
        // Reads one amount into the record. A bad amount is logged and left at zero, so the node
        // is still reported with the rest of its data.
        auto put = [&](const std::map<std::string, std::string>& m, const char* key,
                       Quantity& out) {
          auto q = Amount(m, key);
          if (q.ok()) {
            out = *q;
          } else {
            log_.WithError(q.status())
                .Errorf("getNodes::invalid %s of node %s", key, rec.name.c_str());
          }
        };
        put(n.allocatable, "cpu", rec.cpu.allocatable);
        put(n.allocatable, "memory", rec.memory.allocatable);
        put(n.capacity, "cpu", rec.cpu.capacity);
        put(n.capacity, "memory", rec.memory.capacity);
        std::tie(rec.health, rec.message) = ParseNodeCondition(log_, n);
        rec.namespace_ = ffns;
        rec.kubelet_version = n.kubelet_version;
        rec.resource_version = n.metadata.resource_version;
        rec.rid = rid;
        rec.timestamp = types::NowUnix();
        log_.Debugf("Done the node %s", rec.name.c_str());
        // The name is read as the key before the assignment empties `rec`, because std::move by
        // itself moves nothing.
        output_.nodes[rec.name] = std::move(rec);
      },
      &count);
  if (ok) log_.Infof("getNodes::Listed %zu nodes(%s)", output_.nodes.size(), gvr.String().c_str());
  return ok;
}

bool Stage::GetNamespaces(const Context& ctx, const GroupVersionResource& gvr) {
  if (!CheckGvr("getNamespaces", "namespaces", gvr)) return true;
  output_.namespaces.clear();
  const std::string rid = ClusterId();
  uint64_t count = 0;
  bool ok = ListPages(
      ctx, KindOf(gvr), "getNamespaces::Failed to list namespaces(%s)", gvr,
      [&](const Unstructured& obj) {
        // Starts with zero amounts and no pods; GetAndProcessPods fills them in. A namespace
        // without pods therefore keeps its record with zeros.
        types::Namespace ns;
        ns.namespace_ = obj.GetName();
        ns.rid = rid;
        ns.timestamp = types::NowUnix();
        output_.namespaces[ns.namespace_] = std::move(ns);
      },
      &count);
  if (ok) {
    log_.Infof("getNamespaces::Listed %zu namespaces(%s)", output_.namespaces.size(),
               gvr.String().c_str());
  }
  return ok;
}

// Adds the pods to the records of their node and namespace. The order of the checks decides what a
// pod counts for: with one running and one succeeded pod, a node ends with a total of 2, a pod
// count of 1 and the amounts of the running pod alone.
bool Stage::GetAndProcessPods(const Context& ctx, const GroupVersionResource& gvr) {
  if (!CheckGvr("getAndProcessPods", "pods", gvr)) return true;
  uint64_t count = 0;
  bool ok = ListPages(
      ctx, KindOf(gvr), "getAndProcessPods::Failed to list pods(%s)", gvr,
      [&](const Unstructured& obj) {
        auto decoded = platform::jsonfield::DecodeAs<PodObject>(obj.content());
        if (!decoded.ok()) {
          log_.WithError(decoded.status())
              .Errorf("getAndProcessPods::failed to convert pod %s", obj.GetName().c_str());
          return;
        }
        const PodObject& pod = *decoded;
        auto node = output_.nodes.find(pod.node_name);
        // Applies to pods not yet scheduled and to pods on a node that has no record. They count
        // nowhere, not even in their namespace.
        if (node == output_.nodes.end()) {
          log_.Warnf("getAndProcessPods::Failed to find node %s.", pod.node_name.c_str());
          return;
        }
        auto& n = node->second;
        // Raised before the phase is checked, so finished pods are part of the total.
        ++n.total_num_of_pods;
        // Finished pods no longer hold their requested resources on the node, so their amounts
        // must not be added.
        if (pod.phase == "Succeeded" || pod.phase == "Failed") {
          log_.Warnf("getAndProcessPods::Ignore pod in phase %s on node %s", pod.phase.c_str(),
                     pod.node_name.c_str());
          return;
        }
        auto u = GetPodSpecResourceUsage(pod.spec);
        // The amounts are read in full before anything is added, so a pod with a bad amount leaves
        // no partial sums behind. It stays in the node's total.
        if (!u.ok()) {
          log_.WithError(u.status())
              .Errorf("getAndProcessPods::failed to read the resources of pod %s",
                      pod.metadata.name.c_str());
          return;
        }
        log_.Debugf("getAndProcessPods::Pod: %s, %s, %s, %s, %s", pod.metadata.name.c_str(),
                    u->memory_requests.String().c_str(), u->memory_limits.String().c_str(),
                    u->cpu_requests.String().c_str(), u->cpu_limits.String().c_str());
        ++n.num_of_pods;
        n.memory.requests.Add(u->memory_requests);
        n.memory.limits.Add(u->memory_limits);
        n.cpu.requests.Add(u->cpu_requests);
        n.cpu.limits.Add(u->cpu_limits);
        // The node's sums are complete at this point. A pod whose namespace has no record, for
        // instance one created after the namespaces were listed, still counts for its node.
        auto ns = output_.namespaces.find(pod.metadata.namespace_);
        if (ns == output_.namespaces.end()) {
          log_.Warnf("getAndProcessPods::failed to find namespace %s.",
                     pod.metadata.namespace_.c_str());
          return;
        }
        ns->second.memory.requests.Add(u->memory_requests);
        ns->second.memory.limits.Add(u->memory_limits);
        ns->second.cpu.requests.Add(u->cpu_requests);
        ns->second.cpu.limits.Add(u->cpu_limits);
        ns->second.timestamp = types::NowUnix();
        ++ns->second.num_of_pods;
      },
      &count);
  if (ok) {
    log_.Infof("getAndProcessPods::Listed %llu pods(%s)", static_cast<unsigned long long>(count),
               gvr.String().c_str());
  }
  return ok;
}

// Returns either the list or an error text. A single request is made, without paging, and the
// result goes back to Run instead of being stored here.
types::ComponentStatusSource Stage::GetComponentStatuses(const Context& ctx,
                                                         const GroupVersionResource& gvr) {
  types::ComponentStatusSource out;
  if (!CheckGvr("getComponentStatuses", "componentstatuses", gvr)) {
    out.err =
        Sprintf("Invalid GVR passed [%s] when listing component status", gvr.String().c_str());
    return out;
  }
  if (!dynamic_) {
    out.err = "Nil list returned from k8s apiServer";
    log_.Error("getComponentStatuses::Nil list returned from k8s apiServer");
    return out;
  }
  auto [rctx, cancel] = platform::WithTimeout(ctx, RequestTimeout());
  auto list = dynamic_->List(rctx, gvr, "");
  cancel();
  if (!list.ok()) {
    out.err = list.status().message();
    log_.WithError(list.status())
        .Errorf("getComponentStatuses::Failed to list componentstatus(%s)", gvr.String().c_str());
    return out;
  }
  types::ComponentStatusList typed;
  typed.api_version = list->api_version;
  typed.kind = list->kind;
  typed.metadata.resource_version = list->resource_version;
  typed.metadata.continue_token = list->continue_token;
  for (const auto& item : list->items) {
    auto decoded = platform::jsonfield::DecodeAs<types::ComponentStatus>(item.content());
    if (!decoded.ok()) {
      log_.WithError(decoded.status())
          .Error("convertUnstructuredToComponentStatusList::failed to convert componentStatusList");
      // A component that can't be decoded is left out and the others are kept, so the list can be
      // shorter than what the server sent.
      continue;
    }
    typed.items.push_back(std::move(*decoded));
  }
  log_.Infof("getComponentStatuses::Listed %zu componentstatuses(%s)", typed.items.size(),
             gvr.String().c_str());
  out.list = std::move(typed);
  return out;
}

// The version is stored only on success; after a failure the output keeps the value it had before.
void Stage::GetKubeServerVersion(const Context& ctx) {
  if (!input_.discovery_client) {
    log_.Error("getKubeServerVersion::discovery client from input is nil");
    return;
  }
  auto [rctx, cancel] = platform::WithTimeout(ctx, RequestTimeout());
  auto v = input_.discovery_client->ServerVersion(rctx);
  cancel();
  if (!v.ok()) {
    log_.WithError(v.status()).Error("getKubeServerVersion::failed to get kube server version");
    return;
  }
  output_.kube_server_version = v->git_version;
}

void Stage::GetWorkloads(const Context& ctx, const HealthKind& k) {
  const GroupVersionResource gvr = gvr_map_[k.resource];
  if (!CheckGvr(k.reader, k.resource, gvr)) return;
  // Listed at the map's group and version (where discovery found the
  // resource); the fields read are the same in every version.
  const GroupVersionKind gvk = KindOf(gvr);
  // Makes the singular for the log texts by dropping the final "s": "replicasets" becomes
  // "replicaset".
  std::string singular(k.resource);
  singular.pop_back();
  const std::string rid = ClusterId(), ffns = FeatureFlagNamespace();
  uint64_t count = 0;
  bool ok = ListPages(
      ctx, gvk, std::string(k.reader) + "::Failed to list " + singular + "(%s)", gvr,
      [&](const Unstructured& obj) {
        const Json& c = obj.content();
        // A cron job holds its pod template one level deeper, inside the job template. With the
        // shorter path no pod spec would be found there.
        const Json* spec = k.cron ? At(c, {"spec", "jobTemplate", "spec", "template", "spec"})
                                  : At(c, {"spec", "template", "spec"});
        auto u = GetPodSpecResourceUsage(spec ? *spec : Json());
        if (!u.ok()) {
          log_.WithError(u.status())
              .Errorf("%s::failed to read the pod template of %s", k.reader, obj.GetName().c_str());
          return;
        }
        // The template describes one pod, so its amounts are multiplied by the pod count from the
        // status: 250m of CPU with 3 replicas gives 750m. A workload without pods is still
        // recorded, with zero amounts.
        const uint64_t n = Count(c, {"status", k.pod_count});
        u->Multiply(n);
        types::Workload w;
        w.resource_name = obj.GetName();
        // Two namespaces are kept apart: this one is where the workload itself lives, while
        // `object_namespace` below comes from the stage's configuration.
        w.namespace_ = obj.GetNamespace();
        w.kind = k.record_kind;
        w.cpu = {u->cpu_requests, u->cpu_limits};
        w.memory = {u->memory_requests, u->memory_limits};
        w.timestamp = types::NowUnix();
        w.rid = rid;
        w.object_namespace = ffns;
        w.num_of_pods = n;
        output_.workloads.push_back(std::move(w));
      },
      &count);
  if (ok) {
    // The number covers the objects listed, so it includes those skipped above because of an
    // unreadable template.
    log_.Infof("%s::Listed %llu %s(%s)", k.reader, static_cast<unsigned long long>(count),
               k.resource, gvr.String().c_str());
  }
}

}  // namespace agent::pkg::cluster_health_extension::source
