/*
 * Turns the source stage's output into a rated view of one cluster. Run borrows the source's maps,
 * rates the component statuses, sums the node figures into a cluster record and then decides the
 * overall health, each step reading what the earlier ones left in output_. The decision tallies
 * nodes by health and role, and components by rating, in two fixed tables, then tests them from
 * the gravest finding down. Control-plane nodes and components can make the cluster unknown or
 * unhealthy, while trouble on other nodes yields at most a warning. The free functions hold the
 * rating and wording rules and keep no state.
 */
#include "agent/pkg/cluster-health-extension/aggregation/aggregation.h"

#include <algorithm>

#include "platform/strings/strings.h"

namespace agent::pkg::cluster_health_extension::aggregation {

using platform::strings::Sprintf;

namespace {

constexpr char kMaster[] = "MASTER";
constexpr char kWorker[] = "WORKER";
constexpr char kUndefined[] = "UNDEFINED";
constexpr char kCaller[] = "calculateClusterHealth";

using NodeHealthCount = std::map<std::string, std::map<std::string, int32_t>>;
using CSHealthCount = std::map<std::string, int32_t>;

// Seeds all twelve health and role pairs with zero. The lookups below treat an absent key as an
// unexpected value and log it, so a new health or role has to be added here before it can be
// counted.
NodeHealthCount NewNodeHealthCount() {
  NodeHealthCount t;
  for (const char* h : {"UNHEALTHY", "WARNING", "HEALTHY", "UNKNOWN"}) {
    t[h] = {{kMaster, 0}, {kUndefined, 0}, {kWorker, 0}};
  }
  return t;
}

// The keys are exactly the ratings EvaluateConditionStatus can return; a new rating there needs a
// key here, or its components are skipped with a warning.
CSHealthCount NewCSHealthCount() {
  return {{"True", 0}, {"False", 0}, {"Unknown", 0}, {"Unsupported", 0}};
}

// std::map iterates in key order, so equal tables give equal text, beginning
// "map[HEALTHY:map[MASTER:0 UNDEFINED:0 WORKER:0] UNHEALTHY:map[".
std::string Text(const NodeHealthCount& t) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [h, roles] : t) {
    if (!first) out += " ";
    first = false;
    out += h + ":map[";
    bool f2 = true;
    for (const auto& [r, n] : roles) {
      if (!f2) out += " ";
      f2 = false;
      out += r + ":" + std::to_string(n);
    }
    out += "]";
  }
  return out + "]";
}

std::string Text(const CSHealthCount& t) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [s, n] : t) {
    if (!first) out += " ";
    first = false;
    out += s + ":" + std::to_string(n);
  }
  return out + "]";
}

// Uses find rather than operator[], so an unexpected status or role is logged and dropped instead
// of growing the table. Such a node has no part in the health decision, though ProcessCluster
// still includes it in the totals.
void IncrementCountForNodeHealthCountMap(const platform::log_::Logger& log,
                                         const std::string& status, const std::string& role,
                                         const char* caller, NodeHealthCount& t) {
  auto row = t.find(status);
  if (row == t.end()) {
    log.Warnf("incrementCountForNodeHealthCountMap::%s::did not find role count map for status %s",
              caller, status.c_str());
    return;
  }
  auto cell = row->second.find(role);
  if (cell == row->second.end()) {
    log.Warnf(
        "incrementCountForNodeHealthCountMap::%s::did not find count for status %s and role %s",
        caller, status.c_str(), role.c_str());
    return;
  }
  ++cell->second;
}

// A missing key counts as zero, so a mistyped literal in a caller shows up only as a warning in
// the log.
int32_t GetCountFromNodeHealthCountMap(const platform::log_::Logger& log, const std::string& status,
                                       const std::string& role, const char* caller,
                                       const NodeHealthCount& t) {
  auto row = t.find(status);
  if (row == t.end()) {
    log.Warnf("getCountFromNodeHealthCountMap::%s::did not find role count map for status %s",
              caller, status.c_str());
    return 0;
  }
  auto cell = row->second.find(role);
  if (cell == row->second.end()) {
    log.Warnf("getCountFromNodeHealthCountMap::%s::did not find count for status %s and role %s",
              caller, status.c_str(), role.c_str());
    return 0;
  }
  return cell->second;
}

int32_t GetCountFromComponentStatusHealthCountMap(const platform::log_::Logger& log,
                                                  const std::string& rating, const char* caller,
                                                  const CSHealthCount& t) {
  auto it = t.find(rating);
  if (it == t.end()) {
    log.Warnf(
        "getCountFromComponentStatusHealthCountMap::%s:failed to obtain the count for component "
        "status with health status [%s]",
        caller, rating.c_str());
    return 0;
  }
  return it->second;
}

// Null and empty input are handled alike: a warning is logged and the table keeps its zeros.
void FillNodeHealthCountMap(const platform::log_::Logger& log,
                            const std::map<std::string, types::Node>* nodes, NodeHealthCount& t) {
  if (nodes == nullptr || nodes->empty()) {
    log.Warn("fillNodeHealthCountMap::received nil node group health");
    return;
  }
  for (const auto& [name, node] : *nodes) {
    IncrementCountForNodeHealthCountMap(log, node.health, node.role, "fillNodeHealthCountMap", t);
  }
  log.Debugf("fillNodeHealthCountMap::final value is %s", Text(t).c_str());
}

void FillComponentStatusHealthCountMap(const platform::log_::Logger& log,
                                       const std::vector<ResourceComponentStatus>* list,
                                       CSHealthCount& t) {
  if (list == nullptr || list->empty()) {
    log.Warn("fillComponentStatusHealthCountMap::received nil component status group health");
    return;
  }
  // One unexpected rating skips that component only; the rest are still counted.
  for (const auto& cs : *list) {
    auto it = t.find(cs.status);
    if (it == t.end()) {
      log.Warnf("fillComponentStatusHealthCountMap::did not find count for status %s",
                cs.status.c_str());
      continue;
    }
    ++it->second;
  }
  log.Debugf("fillComponentStatusHealthCountMap::final value is %s", Text(t).c_str());
}

}  // namespace

const std::map<types::CloudProvider, std::vector<std::string>>& GetUnsupportedCloudProviderList() {
  // Allocated once and deliberately not freed, so the reference stays usable even while other
  // statics are being destroyed at exit.
  static const auto* list = new std::map<types::CloudProvider, std::vector<std::string>>{
      {types::kAzure, {"scheduler", "controller-manager"}},
      {types::kOpenshift, {"scheduler", "controller-manager"}},
  };
  return *list;
}

const std::vector<std::string>& GetUnsupportedKubeServerVersionList() {
  static const auto* list = new std::vector<std::string>{
      "v1.16.13",           "v1.16.14",           "v1.17.9",
      "v1.17.11",           "v1.17.12",           "v1.17.13-1-amazon2",
      "v1.17.14-1-amazon2", "v1.17.16-1-amazon2",
  };
  return *list;
}

// A provider without an entry supports every component. Both names are folded, so "Scheduler" on
// kAzure matches "scheduler".
bool IsUnsupportedCloudProvider(types::CloudProvider provider, const std::string& name) {
  const auto& list = GetUnsupportedCloudProviderList();
  auto it = list.find(provider);
  if (it == list.end()) return false;
  // Component names are ASCII, so folding ASCII case is the whole folding.
  const std::string folded = platform::strings::Lower(name);
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const std::string& n) { return platform::strings::Lower(n) == folded; });
}

// The text must begin with "v": "1.19.0" sorts below "v1.18" and contains none of the listed
// versions, so it is not reported as unsupported.
bool IsUnsupportedKubeServerVersion(const std::string& version) {
  const std::string v = platform::strings::Lower(version);
  // A comparison of texts, not of version numbers: "v1.9.1" counts as at or
  // after "v1.18", "v1.100.0" does not. Kept as the control plane expects.
  if (v >= std::string("v1.18")) return true;
  const auto& list = GetUnsupportedKubeServerVersionList();
  // A listed version may appear anywhere in the text, so a build suffix does not hide it:
  // "v1.16.13-abc" matches "v1.16.13". The text was lowered above, so list entries must be in
  // lower case.
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return v.find(s) != std::string::npos; });
}

// Provider and version matter only for "False": a "True" stays "True" even for a component listed
// as unsupported. For example, "scheduler" on kAzure with "False" becomes "Unsupported", a rating
// that CalculateClusterHealth does not read, so it cannot make the cluster unhealthy. Any other
// text, the empty one included, is logged and rated "Unknown".
std::string EvaluateConditionStatus(const platform::log_::Logger& log,
                                    types::CloudProvider provider, const std::string& name,
                                    const std::string& version, const std::string& status) {
  if (status == "True") return "True";
  if (status == "False") {
    if (IsUnsupportedCloudProvider(provider, name) || IsUnsupportedKubeServerVersion(version)) {
      return "Unsupported";
    }
    return "False";
  }
  if (status == "Unknown") return "Unknown";
  log.Warnf("evaluateConditionStatus::received %s condition status from the component",
            status.c_str());
  return "Unknown";
}

// Takes the raw condition status, not the rating, and repeats the unsupported checks of
// EvaluateConditionStatus. A change to those checks must be made in both, or the message will
// contradict the rating.
std::string GetUserFriendlyMsg(types::CloudProvider provider, const std::string& name,
                               const std::string& version, const std::string& /*type*/,
                               const std::string& s, const std::string& m, const std::string& e) {
  if (s == "True") return "Healthy";
  if (s == "False") {
    // The provider is tested first, so when both reasons hold the message names the provider.
    if (IsUnsupportedCloudProvider(provider, name)) {
      return Sprintf("Health status is unsupported for [%s] in [%s] provider.", name.c_str(),
                     types::String(provider).c_str());
    }
    if (IsUnsupportedKubeServerVersion(version)) {
      return Sprintf("Health status is unsupported for kube server version [%s].", version.c_str());
    }
    if (!e.empty() && !m.empty()) {
      return Sprintf("Unhealthy with error: [%s] and message: [%s]", e.c_str(), m.c_str());
    }
    if (!e.empty()) return Sprintf("Unhealthy with error: [%s]", e.c_str());
    if (!m.empty()) return Sprintf("Unhealthy with message: [%s]", m.c_str());
    return "Unhealthy";
  }
  // Reached for any status other than "True" and "False", including "Unknown" and the empty text.
  // The wording depends on which of status and message is present.
  if (!s.empty() && !m.empty()) {
    return Sprintf("Health status couldn't be determined. Provided status [%s] and message [%s].",
                   s.c_str(), m.c_str());
  }
  if (!s.empty()) {
    return Sprintf("Health status couldn't be determined. Provided status [%s].", s.c_str());
  }
  if (!m.empty()) {
    return Sprintf("Health status couldn't be determined. Provided message [%s].", m.c_str());
  }
  return "Health status couldn't be determined.";
}

// Expects at least one count above zero, which the caller checks first. The branches pick singular
// or plural: (0, 3) gives "3 control plane nodes are in", (1, 0) gives "1 component status is in"
// and (2, 1) gives "2 component status and 1 control plane node is in".
std::string CalculateUnknownOrUnhealthyClusterHealthMessage(int32_t cs, int32_t n,
                                                            const std::string& state) {
  const char* st = state.c_str();
  if (cs == 0 && n == 1) return Sprintf("%d control plane node is in %s state", 1, st);
  if (cs == 0 && n > 1) return Sprintf("%d control plane nodes are in %s state", n, st);
  if (cs == 1 && n == 0) return Sprintf("%d component status is in %s state", 1, st);
  if (cs > 1 && n == 0) return Sprintf("%d component statuses are in %s state", cs, st);
  if (cs > 0 && n == 1) {
    return Sprintf("%d component status and %d control plane node is in %s state", cs, 1, st);
  }
  // What remains is at least one component together with two or more nodes.
  return Sprintf("%d component status and %d control plane nodes are in %s state", cs, n, st);
}

// Takes unknown, unhealthy and warning counts in that order, while the formats with several counts
// put warning before unhealthy. Keep this in mind when editing the calls, as swapped integers
// still compile. At least one count should be above zero, which the caller ensures.
std::string CalculateWarningClusterHealthMessage(int32_t u, int32_t h, int32_t w) {
  using namespace types;
  if (u == 0 && h == 0) {
    return w == 1 ? Sprintf(kWarningMsgWithWarningStateFmt, 1)
                  : Sprintf(kWarningMsgWithMultipleWarningStateFmt, w);
  }
  if (h == 0 && w == 0) {
    return u == 1 ? Sprintf(kWarningMsgWithWorkerUnknownStateFmt, 1)
                  : Sprintf(kWarningMsgWithWorkersUnknownStateFmt, u);
  }
  if (u == 0 && w == 0) {
    return h == 1 ? Sprintf(kWarningMsgWithWorkerUnhealthyStateFmt, 1)
                  : Sprintf(kWarningMsgWithWorkersUnhealthyStateFmt, h);
  }
  // The single-kind cases have returned, so at most one count is zero here and each test names the
  // missing kind. With u=2, h=0, w=1 the first line is used and prints 2 and 1.
  if (h == 0) return Sprintf(kWarningMsgWithUnknownAndWarningFmt, u, w);
  if (w == 0) return Sprintf(kWarningMsgWithWorkerUnknownAndUnhealthyFmt, u, h);
  if (u == 0) return Sprintf(kWarningMsgWithWarningAndUnhealthyFmt, w, h);
  return Sprintf(kWarningMsgFmt, u, w, h);
}

Stage::Stage(platform::log_::Logger log, Input input, bool /*enable_workload*/,
             platform::Context exit)
    : exit_(std::move(exit)),
      input_(std::move(input)),
      log_(log.WithField("stage", "aggregation")) {}

std::unique_ptr<Stage> NewAggregationStage(platform::log_::Logger log, Input input,
                                           bool enable_workload, platform::Context exit) {
  return std::make_unique<Stage>(std::move(log), std::move(input), enable_workload,
                                 std::move(exit));
}

// Resets the struct in place, so a pointer from GetOutput stays valid but then shows an empty
// output. The borrowed source maps are not freed, only let go.
void Stage::Cleanup() {
  log_.Debug("Cleaning up the structures");
  output_ = Output{};
}

// The pointer refers to a member: it lives as long as the stage, and its contents change with the
// next Run or Cleanup.
Output* Stage::GetOutput() {
  log_.Debug("GetOutput");
  return &output_;
}

std::string Stage::ClusterId() const {
  // Each level may be unset, so all are tested before the id is read; without them the cluster
  // gets an empty rid.
  if (input_.config && input_.config->extension_config &&
      input_.config->extension_config->auth_config) {
    return input_.config->extension_config->auth_config->cluster_rid;
  }
  return "";
}

platform::Status Stage::Run(const platform::Context&) {
  log_.Debug("Run aggregation stage");
  // Returns before output_ is touched, so results of an earlier run stay in place on this failure.
  if (input_.source_output == nullptr) {
    log_.Error("No source output to process");
    return platform::Status::Error("no source output to process");
  }
  // These are pointers into the source output, not copies, so that output has to outlive any use
  // of this stage's result.
  output_.nodes = &input_.source_output->nodes;
  output_.namespaces = &input_.source_output->namespaces;
  output_.workloads = &input_.source_output->workloads;
  // The order matters. ProcessCluster reads output_.nodes and puts a new cluster record in place,
  // and CalculateClusterHealth needs the ratings made here and writes into that record. Running
  // ProcessCluster last would discard the health decision.
  output_.component_status = CreateComponentStatusAggObject();
  ProcessCluster();
  CalculateClusterHealth();
  return {};
}

std::shared_ptr<ResourceComponentStatuses> Stage::CreateComponentStatusAggObject() {
  const auto& src = input_.source_output->component_status_list;
  const std::string err = src ? src->err : "";
  log_.Infof("createComponentStatusAggObject:: Aggregated Component status with err %s",
             err.c_str());
  auto out = std::make_shared<ResourceComponentStatuses>();
  out->err = err;
  // The result is still returned, with the source's error text and an absent list, so the stage
  // goes on and the health decision counts no components.
  if (!src || !src->list) {
    log_.Errorf(
        "createComponentStatusAggObject:: The component status list of source output is nil: %s",
        err.c_str());
    return out;
  }
  // Makes the list present even when the source has no items, which keeps "empty" distinct from
  // "absent".
  out->list.emplace();
  const std::string& version = input_.source_output->kube_server_version;
  for (const auto& item : src->list->items) {
    types::ComponentCondition chosen;
    // There is no break, so the last "Healthy" condition wins if there are several. A component
    // without one is rated from a default-constructed condition.
    for (const auto& c : item.conditions) {
      if (c.type == "Healthy") chosen = c;
    }
    const std::string& name = item.metadata.name;
    ResourceComponentStatus r;
    r.component_status = item;
    r.status = EvaluateConditionStatus(log_, input_.cloud_provider, name, version, chosen.status);
    r.message = GetUserFriendlyMsg(input_.cloud_provider, name, version, chosen.type, chosen.status,
                                   chosen.message, chosen.error);
    out->list->push_back(std::move(r));
  }
  return out;
}

void Stage::ProcessCluster() {
  // A new record for each run, so a holder of the previous shared pointer does not see its figures
  // change.
  auto c = std::make_shared<ResourceCluster>();
  c->rid = ClusterId();
  output_.cluster = c;
  const auto* nodes = output_.nodes;
  // Without nodes the record keeps its zero totals and carries an error text, but still gets its
  // id and timestamp.
  if (nodes == nullptr || nodes->empty()) {
    log_.Warn("Obtained empty node list in aggregated data");
    c->err = kNoNodeDataErr;
  } else {
    c->node_count = nodes->size();
    for (const auto& [name, n] : *nodes) {
      c->cpu.requests.Add(n.cpu.requests);
      c->cpu.allocatable.Add(n.cpu.allocatable);
      c->cpu.capacity.Add(n.cpu.capacity);
      c->memory.requests.Add(n.memory.requests);
      c->memory.allocatable.Add(n.memory.allocatable);
      c->memory.capacity.Add(n.memory.capacity);
      c->total_pod_count += n.total_num_of_pods;
      c->pod_count += n.num_of_pods;
      // A node with another role counts in node_count alone, so the two role counts need not add
      // up to it: one MASTER, one WORKER and one UNDEFINED node give 3, 1 and 1.
      if (n.role == kMaster) ++c->control_plane_node_count;
      if (n.role == kWorker) ++c->worker_node_count;
    }
  }
  c->timestamp = types::NowUnix();
  log_.Infof(
      "Aggregated cluster data for %llu total pods, %llu active pods, %llu nodes which consume %s "
      "memory and %s cpu",
      static_cast<unsigned long long>(c->total_pod_count),
      static_cast<unsigned long long>(c->pod_count), static_cast<unsigned long long>(c->node_count),
      c->memory.requests.String().c_str(), c->cpu.requests.String().c_str());
}

// Tests the findings in a fixed order and stops at the first that holds: unknown control plane,
// unhealthy control plane, nothing wrong, and otherwise a warning. Every way out goes through
// finish, which sets the timestamp that marks a decision as made.
void Stage::CalculateClusterHealth() {
  if (!output_.cluster) output_.cluster = std::make_shared<ResourceCluster>();
  auto& oh = output_.cluster->overall_health;
  const std::string id = ClusterId();
  auto nodes = NewNodeHealthCount();
  auto css = NewCSHealthCount();
  FillNodeHealthCountMap(log_, output_.nodes, nodes);
  // Turns the optional list into a plain pointer, null when either the object or its list is
  // absent, which the function accepts.
  FillComponentStatusHealthCountMap(log_,
                                    output_.component_status && output_.component_status->list
                                        ? &*output_.component_status->list
                                        : nullptr,
                                    css);
  auto finish = [&] { oh.timestamp = Timestamp{static_cast<int64_t>(types::NowUnix()), 0}; };

  int32_t cs = GetCountFromComponentStatusHealthCountMap(log_, "Unknown", kCaller, css);
  int32_t n = GetCountFromNodeHealthCountMap(log_, "UNKNOWN", kMaster, kCaller, nodes);
  // Unknown outranks unhealthy: one "Unknown" component beside three UNHEALTHY masters gives
  // kHealthUnspecified, and the message mentions only the component.
  if (cs > 0 || n > 0) {
    log_.Infof(
        "calculateClusterHealth: Found %d component status and %d master nodes in %s health status "
        "for cluster ID: [%s]",
        cs, n, "UNKNOWN", id.c_str());
    oh.status = kHealthUnspecified;
    oh.message = CalculateUnknownOrUnhealthyClusterHealthMessage(cs, n, "UNKNOWN");
    return finish();
  }
  n = GetCountFromNodeHealthCountMap(log_, "UNHEALTHY", kMaster, kCaller, nodes);
  cs = GetCountFromComponentStatusHealthCountMap(log_, "False", kCaller, css);
  if (n > 0 || cs > 0) {
    log_.Infof(
        "calculateClusterHealth: Found %d component status and %d master nodes in %s health status "
        "for cluster [%s]",
        cs, n, "UNHEALTHY", id.c_str());
    oh.status = kUnhealthy;
    oh.message = CalculateUnknownOrUnhealthyClusterHealthMessage(cs, n, "UNHEALTHY");
    return finish();
  }
  // Masters in UNKNOWN or UNHEALTHY have been ruled out by now, so for them only WARNING is left
  // to read.
  auto count = [&](const char* h, const char* r) {
    return GetCountFromNodeHealthCountMap(log_, h, r, kCaller, nodes);
  };
  const int32_t warn_m = count("WARNING", kMaster), warn_w = count("WARNING", kWorker),
                warn_u = count("WARNING", kUndefined), unh_w = count("UNHEALTHY", kWorker),
                unk_w = count("UNKNOWN", kWorker), unh_u = count("UNHEALTHY", kUndefined),
                unk_u = count("UNKNOWN", kUndefined);
  if (warn_m == 0 && warn_w == 0 && warn_u == 0 && unh_w == 0 && unk_w == 0 && unh_u == 0 &&
      unk_u == 0) {
    oh.status = kHealthy;
    oh.message = "Cluster is healthy";
    return finish();
  }
  log_.Infof(
      "calculateClusterHealth: Found %d:%s, %d:%s, %d:%s in Warning,  %d:%s, %d:%s in UNKNOWN "
      "state, and %d:%s, %d,%s in UNHEALTHY for cluster [%s]",
      warn_m, kMaster, warn_w, kWorker, warn_u, kUndefined, unk_w, kWorker, unk_u, kUndefined,
      unh_w, kWorker, unh_u, kUndefined, id.c_str());
  oh.status = kWarning;
  // Worker and undefined nodes are added together per kind, and masters join only the warning sum.
  // One UNKNOWN worker, two UNHEALTHY undefined nodes and one WARNING master give unknown 1,
  // unhealthy 2 and warning 1, so the message uses the format for all three kinds.
  oh.message =
      CalculateWarningClusterHealthMessage(unk_w + unk_u, unh_w + unh_u, warn_m + warn_w + warn_u);
  finish();
}

}  // namespace agent::pkg::cluster_health_extension::aggregation
