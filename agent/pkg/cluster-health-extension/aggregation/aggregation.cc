#include "agent/pkg/cluster-health-extension/aggregation/aggregation.h"

#include <algorithm>

#include "platform/strings/strings.h"

namespace agent::pkg::cluster_health_extension::aggregation {

using types::Sprintf;

namespace {

constexpr char kMaster[] = "MASTER";
constexpr char kWorker[] = "WORKER";
constexpr char kUndefined[] = "UNDEFINED";
constexpr char kCaller[] = "calculateClusterHealth";

using NodeHealthCount = std::map<std::string, std::map<std::string, int32_t>>;
using CSHealthCount = std::map<std::string, int32_t>;

NodeHealthCount NewNodeHealthCount() {
  NodeHealthCount t;
  for (const char* h : {"UNHEALTHY", "WARNING", "HEALTHY", "UNKNOWN"}) {
    t[h] = {{kMaster, 0}, {kUndefined, 0}, {kWorker, 0}};
  }
  return t;
}

CSHealthCount NewCSHealthCount() {
  return {{"True", 0}, {"False", 0}, {"Unknown", 0}, {"Unsupported", 0}};
}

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

void incrementCountForNodeHealthCountMap(const platform::log_::Logger& log,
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

int32_t getCountFromNodeHealthCountMap(const platform::log_::Logger& log, const std::string& status,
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

int32_t getCountFromComponentStatusHealthCountMap(const platform::log_::Logger& log,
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

void fillNodeHealthCountMap(const platform::log_::Logger& log,
                            const std::map<std::string, types::Node>* nodes, NodeHealthCount& t) {
  if (nodes == nullptr || nodes->empty()) {
    log.Warn("fillNodeHealthCountMap::received nil node group health");
    return;
  }
  for (const auto& [name, node] : *nodes) {
    incrementCountForNodeHealthCountMap(log, node.Health, node.Role, "fillNodeHealthCountMap", t);
  }
  log.Debugf("fillNodeHealthCountMap::final value is %s", Text(t).c_str());
}

void fillComponentStatusHealthCountMap(const platform::log_::Logger& log,
                                       const std::vector<ResourceComponentStatus>* list,
                                       CSHealthCount& t) {
  if (list == nullptr || list->empty()) {
    log.Warn("fillComponentStatusHealthCountMap::received nil component status group health");
    return;
  }
  for (const auto& cs : *list) {
    auto it = t.find(cs.Status);
    if (it == t.end()) {
      log.Warnf("fillComponentStatusHealthCountMap::did not find count for status %s",
                cs.Status.c_str());
      continue;
    }
    ++it->second;
  }
  log.Debugf("fillComponentStatusHealthCountMap::final value is %s", Text(t).c_str());
}

}  // namespace

const std::map<types::CloudProvider, std::vector<std::string>>& getUnsupportedCloudProviderList() {
  static const auto* list = new std::map<types::CloudProvider, std::vector<std::string>>{
      {types::AZURE, {"scheduler", "controller-manager"}},
      {types::OPENSHIFT, {"scheduler", "controller-manager"}},
  };
  return *list;
}

const std::vector<std::string>& getUnsupportedKubeServerVersionList() {
  static const auto* list = new std::vector<std::string>{
      "v1.16.13",           "v1.16.14",           "v1.17.9",
      "v1.17.11",           "v1.17.12",           "v1.17.13-1-amazon2",
      "v1.17.14-1-amazon2", "v1.17.16-1-amazon2",
  };
  return *list;
}

bool isUnsupportedCloudProvider(types::CloudProvider provider, const std::string& name) {
  const auto& list = getUnsupportedCloudProviderList();
  auto it = list.find(provider);
  if (it == list.end()) return false;
  // Component names are ASCII, so folding ASCII case is the whole folding.
  const std::string folded = platform::strings::Lower(name);
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const std::string& n) { return platform::strings::Lower(n) == folded; });
}

bool isUnsupportedKubeServerVersion(const std::string& version) {
  const std::string v = platform::strings::Lower(version);
  // A comparison of texts, not of version numbers: "v1.9.1" counts as at or
  // after "v1.18", "v1.100.0" does not. Kept as the control plane expects.
  if (v >= std::string("v1.18")) return true;
  const auto& list = getUnsupportedKubeServerVersionList();
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return v.find(s) != std::string::npos; });
}

std::string evaluateConditionStatus(const platform::log_::Logger& log,
                                    types::CloudProvider provider, const std::string& name,
                                    const std::string& version, const std::string& status) {
  if (status == "True") return "True";
  if (status == "False") {
    if (isUnsupportedCloudProvider(provider, name) || isUnsupportedKubeServerVersion(version)) {
      return "Unsupported";
    }
    return "False";
  }
  if (status == "Unknown") return "Unknown";
  log.Warnf("evaluateConditionStatus::received %s condition status from the component",
            status.c_str());
  return "Unknown";
}

std::string getUserFriendlyMsg(types::CloudProvider provider, const std::string& name,
                               const std::string& version, const std::string& /*type*/,
                               const std::string& s, const std::string& m, const std::string& e) {
  if (s == "True") return "Healthy";
  if (s == "False") {
    if (isUnsupportedCloudProvider(provider, name)) {
      return Sprintf("Health status is unsupported for [%s] in [%s] provider.", name.c_str(),
                     types::String(provider).c_str());
    }
    if (isUnsupportedKubeServerVersion(version)) {
      return Sprintf("Health status is unsupported for kube server version [%s].", version.c_str());
    }
    if (!e.empty() && !m.empty()) {
      return Sprintf("Unhealthy with error: [%s] and message: [%s]", e.c_str(), m.c_str());
    }
    if (!e.empty()) return Sprintf("Unhealthy with error: [%s]", e.c_str());
    if (!m.empty()) return Sprintf("Unhealthy with message: [%s]", m.c_str());
    return "Unhealthy";
  }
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

std::string calculateUnknownOrUnhealthyClusterHealthMessage(int32_t cs, int32_t n,
                                                            const std::string& state) {
  const char* st = state.c_str();
  if (cs == 0 && n == 1) return Sprintf("%d control plane node is in %s state", 1, st);
  if (cs == 0 && n > 1) return Sprintf("%d control plane nodes are in %s state", n, st);
  if (cs == 1 && n == 0) return Sprintf("%d component status is in %s state", 1, st);
  if (cs > 1 && n == 0) return Sprintf("%d component statuses are in %s state", cs, st);
  if (cs > 0 && n == 1) {
    return Sprintf("%d component status and %d control plane node is in %s state", cs, 1, st);
  }
  return Sprintf("%d component status and %d control plane nodes are in %s state", cs, n, st);
}

std::string calculateWarningClusterHealthMessage(int32_t u, int32_t h, int32_t w) {
  using namespace types;
  if (u == 0 && h == 0) {
    return w == 1 ? Sprintf(WarningMsgWithWarningStateFmt, 1)
                  : Sprintf(WarningMsgWithMultipleWarningStateFmt, w);
  }
  if (h == 0 && w == 0) {
    return u == 1 ? Sprintf(WarningMsgWithWorkerUnknownStateFmt, 1)
                  : Sprintf(WarningMsgWithWorkersUnknownStateFmt, u);
  }
  if (u == 0 && w == 0) {
    return h == 1 ? Sprintf(WarningMsgWithWorkerUnhealthyStateFmt, 1)
                  : Sprintf(WarningMsgWithWorkersUnhealthyStateFmt, h);
  }
  if (h == 0) return Sprintf(WarningMsgWithUnknownAndWarningFmt, u, w);
  if (w == 0) return Sprintf(WarningMsgWithWorkerUnknownAndUnhealthyFmt, u, h);
  if (u == 0) return Sprintf(WarningMsgWithWarningAndUnhealthyFmt, w, h);
  return Sprintf(WarningMsgFmt, u, w, h);
}

Stage::Stage(platform::log_::Logger log, Input input, bool enable_workload, platform::Context exit)
    : exit_(std::move(exit)),
      input_(std::move(input)),
      enableWorkload_(enable_workload),
      log_(log.WithField("stage", "aggregation")) {}

std::unique_ptr<Stage> NewAggregationStage(platform::log_::Logger log, Input input,
                                           bool enable_workload, platform::Context exit) {
  return std::make_unique<Stage>(std::move(log), std::move(input), enable_workload,
                                 std::move(exit));
}

void Stage::Cleanup() {
  log_.Debug("Cleaning up the structures");
  output_ = Output{};
}

Output* Stage::GetOutput() {
  log_.Debug("GetOutput");
  return &output_;
}

std::string Stage::clusterID() const {
  if (input_.Config && input_.Config->ExtensionConfig &&
      input_.Config->ExtensionConfig->AuthConfig) {
    return input_.Config->ExtensionConfig->AuthConfig->ClusterRid;
  }
  return "";
}

platform::Status Stage::Run(const platform::Context&) {
  log_.Debug("Run aggregation stage");
  if (input_.SourceOutput == nullptr) {
    log_.Error("No source output to process");
    return platform::Status::Error("no source output to process");
  }
  output_.Nodes = &input_.SourceOutput->Nodes;
  output_.Namespaces = &input_.SourceOutput->Namespaces;
  output_.Workloads = &input_.SourceOutput->Workloads;
  output_.ComponentStatus = createComponentStatusAggObject();
  processCluster();
  calculateClusterHealth();
  return {};
}

std::shared_ptr<ResourceComponentStatuses> Stage::createComponentStatusAggObject() {
  const auto& src = input_.SourceOutput->ComponentStatusList;
  const std::string err = src ? src->Err : "";
  log_.Infof("createComponentStatusAggObject:: Aggregated Component status with err %s",
             err.c_str());
  auto out = std::make_shared<ResourceComponentStatuses>();
  out->Err = err;
  if (!src || !src->List) {
    log_.Errorf(
        "createComponentStatusAggObject:: The component status list of source output is nil: %s",
        err.c_str());
    return out;
  }
  out->List.emplace();
  const std::string& version = input_.SourceOutput->KubeServerVersion;
  for (const auto& item : src->List->Items) {
    types::ComponentCondition chosen;
    for (const auto& c : item.Conditions) {
      if (c.Type == "Healthy") chosen = c;
    }
    const std::string& name = item.Metadata.name;
    ResourceComponentStatus r;
    r.ComponentStatus = item;
    r.Status = evaluateConditionStatus(log_, input_.CloudProvider, name, version, chosen.Status);
    r.Message = getUserFriendlyMsg(input_.CloudProvider, name, version, chosen.Type, chosen.Status,
                                   chosen.Message, chosen.Error);
    out->List->push_back(std::move(r));
  }
  return out;
}

void Stage::processCluster() {
  auto c = std::make_shared<ResourceCluster>();
  c->RID = clusterID();
  output_.Cluster = c;
  const auto* nodes = output_.Nodes;
  if (nodes == nullptr || nodes->empty()) {
    log_.Warn("Obtained empty node list in aggregated data");
    c->Err = kNoNodeDataErr;
  } else {
    c->NodeCount = nodes->size();
    for (const auto& [name, n] : *nodes) {
      c->CPU.Requests.Add(n.CPU.Requests);
      c->CPU.Allocatable.Add(n.CPU.Allocatable);
      c->CPU.Capacity.Add(n.CPU.Capacity);
      c->Memory.Requests.Add(n.Memory.Requests);
      c->Memory.Allocatable.Add(n.Memory.Allocatable);
      c->Memory.Capacity.Add(n.Memory.Capacity);
      c->TotalPodCount += n.TotalNumOfPods;
      c->PodCount += n.NumOfPods;
      if (n.Role == kMaster) ++c->ControlPlaneNodeCount;
      if (n.Role == kWorker) ++c->WorkerNodeCount;
    }
  }
  c->Timestamp = types::NowUnix();
  log_.Infof(
      "Aggregated cluster data for %llu total pods, %llu active pods, %llu nodes which consume %s "
      "memory and %s cpu",
      static_cast<unsigned long long>(c->TotalPodCount),
      static_cast<unsigned long long>(c->PodCount), static_cast<unsigned long long>(c->NodeCount),
      c->Memory.Requests.String().c_str(), c->CPU.Requests.String().c_str());
}

void Stage::calculateClusterHealth() {
  if (!output_.Cluster) output_.Cluster = std::make_shared<ResourceCluster>();
  auto& oh = output_.Cluster->OverallHealth_;
  const std::string id = clusterID();
  auto nodes = NewNodeHealthCount();
  auto css = NewCSHealthCount();
  fillNodeHealthCountMap(log_, output_.Nodes, nodes);
  fillComponentStatusHealthCountMap(log_,
                                    output_.ComponentStatus && output_.ComponentStatus->List
                                        ? &*output_.ComponentStatus->List
                                        : nullptr,
                                    css);
  auto finish = [&] { oh.Timestamp_ = Timestamp{static_cast<int64_t>(types::NowUnix()), 0}; };

  int32_t cs = getCountFromComponentStatusHealthCountMap(log_, "Unknown", kCaller, css);
  int32_t n = getCountFromNodeHealthCountMap(log_, "UNKNOWN", kMaster, kCaller, nodes);
  if (cs > 0 || n > 0) {
    log_.Infof(
        "calculateClusterHealth: Found %d component status and %d master nodes in %s health status "
        "for cluster ID: [%s]",
        cs, n, "UNKNOWN", id.c_str());
    oh.Status = HealthUnspecified;
    oh.Message = calculateUnknownOrUnhealthyClusterHealthMessage(cs, n, "UNKNOWN");
    return finish();
  }
  n = getCountFromNodeHealthCountMap(log_, "UNHEALTHY", kMaster, kCaller, nodes);
  cs = getCountFromComponentStatusHealthCountMap(log_, "False", kCaller, css);
  if (n > 0 || cs > 0) {
    log_.Infof(
        "calculateClusterHealth: Found %d component status and %d master nodes in %s health status "
        "for cluster [%s]",
        cs, n, "UNHEALTHY", id.c_str());
    oh.Status = UNHEALTHY;
    oh.Message = calculateUnknownOrUnhealthyClusterHealthMessage(cs, n, "UNHEALTHY");
    return finish();
  }
  auto count = [&](const char* h, const char* r) {
    return getCountFromNodeHealthCountMap(log_, h, r, kCaller, nodes);
  };
  const int32_t warnM = count("WARNING", kMaster), warnW = count("WARNING", kWorker),
                warnU = count("WARNING", kUndefined), unhW = count("UNHEALTHY", kWorker),
                unkW = count("UNKNOWN", kWorker), unhU = count("UNHEALTHY", kUndefined),
                unkU = count("UNKNOWN", kUndefined);
  if (warnM == 0 && warnW == 0 && warnU == 0 && unhW == 0 && unkW == 0 && unhU == 0 && unkU == 0) {
    oh.Status = HEALTHY;
    oh.Message = "Cluster is healthy";
    return finish();
  }
  log_.Infof(
      "calculateClusterHealth: Found %d:%s, %d:%s, %d:%s in Warning,  %d:%s, %d:%s in UNKNOWN "
      "state, and %d:%s, %d,%s in UNHEALTHY for cluster [%s]",
      warnM, kMaster, warnW, kWorker, warnU, kUndefined, unkW, kWorker, unkU, kUndefined, unhW,
      kWorker, unhU, kUndefined, id.c_str());
  oh.Status = WARNING;
  oh.Message =
      calculateWarningClusterHealthMessage(unkW + unkU, unhW + unhU, warnM + warnW + warnU);
  finish();
}

}  // namespace agent::pkg::cluster_health_extension::aggregation
