/*
 * Runs the aggregation stage on small hand-built source outputs and pins the ratings, health
 * decisions, totals and exact message texts that come out. The stage tests go through Fixture: it
 * creates the stage around its own source output, the test fills that output, and Run hands back
 * the stage's result. Filling must come before Run, because the stage works from a pointer to the
 * fixture's data. The version check and the message builders are also called directly, without a
 * stage, so their wording can be tested for inputs that are awkward to stage.
 */
#include "agent/pkg/cluster-health-extension/aggregation/aggregation.h"

#include <gtest/gtest.h>

namespace agent::pkg::cluster_health_extension::aggregation {
namespace {

using types::Quantity;

// Dereferences the parse result unchecked, so pass only literals that are valid quantities.
Quantity Q(const char* s) { return *Quantity::Parse(s); }

// Builds a component from (condition type, condition status) pairs, kept in the given order. The
// two remaining texts of each condition stay empty, so messages built from it carry no error or
// message part.
types::ComponentStatus CS(const std::string& name,
                          std::vector<std::pair<std::string, std::string>> conds) {
  types::ComponentStatus cs;
  cs.metadata.name = name;
  for (auto& [t, s] : conds) cs.conditions.push_back({t, s, "", ""});
  return cs;
}

types::Node N(const std::string& role, const std::string& health) {
  types::Node n;
  n.role = role;
  n.health = health;
  return n;
}

// Owns both the source output and the stage that points into it. src is declared first so that it
// outlives the stage on destruction. Moving a Fixture would leave the stage pointing at the old
// src, so each test builds it in place.
struct Fixture {
  types::Output src;
  std::unique_ptr<Stage> stage;
  explicit Fixture(types::CloudProvider p = types::kAws) {
    auto ext = std::make_shared<extension_framework::pkg::config::Config>();
    ext->auth_config = std::make_shared<extension_framework::pkg::auth::AuthConfig>();
    // The totals test expects this value back as the cluster's rid.
    ext->auth_config->cluster_rid = "rid";
    Input in;
    // Only the address is taken here, which is why tests can fill src after construction.
    in.source_output = &src;
    in.cloud_provider = p;
    in.config = config::New(ext);
    stage = NewAggregationStage({}, in, false, platform::Context::Background());
  }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
  // void. After a failed run the test therefore still goes on to read the output. The returned
  // pointer belongs to the stage, so it is usable only while the fixture lives.
  Output* Run() {
    EXPECT_TRUE(stage->Run(platform::Context::Background()).ok());
    return stage->GetOutput();
  }
};

// An Input without a source output still yields a stage; the failure surfaces in Run, as a status
// and not a crash.
TEST(AggregationTest, NoSourceOutputFails) {
  Input in;
  auto s = NewAggregationStage({}, in, false, platform::Context::Background());
  EXPECT_EQ(s->Run(platform::Context::Background()).message(), "no source output to process");
}

// want is true where the version counts as unsupported. The expected values don't follow numeric
// order: v1.9.1 is unsupported while v1.17.5 and v1.100.0 are not, and within 1.17 the patches 9,
// 13 and 90 are unsupported but 5 is not. The leading letter may be v or V but must be there,
// since 1.20.0 gives false.
TEST(AggregationTest, Versions) {
  struct Case {
    const char* v;
    bool want;
  } cases[] = {{"v1.18.0", true}, {"v1.29.3", true},  {"v1.9.1", true},
               {"v2.0", true},    {"v1.17.5", false}, {"v1.100.0", false},
               {"1.20.0", false}, {"", false},        {"v1.17.13-1-amazon2-eks", true},
               {"V1.17.9", true}, {"v1.17.90", true}, {"v1.100.1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsUnsupportedKubeServerVersion(c.v), c.want) << c.v;
}

// Each case puts one component through the stage. A Healthy condition of True after one of False
// gives True, and a condition of another type is ignored, leaving Unknown. The same scheduler with
// False is Unsupported on Azure and OpenShift but False on AWS, so the provider decides; the name
// matches in either case, yet the message keeps its spelling. On AWS, V1.21.4 turns that same
// component Unsupported because of the version alone.
TEST(AggregationTest, RatingsAndMessages) {
  struct Case {
    types::CloudProvider p;
    std::string name, version;
    std::vector<std::pair<std::string, std::string>> conds;
    std::string rating, message;
  } cases[] = {
      {types::kAws,
       "etcd-0",
       "v1.17.5",
       {{"Healthy", "False"}, {"Healthy", "True"}},
       "True",
       "Healthy"},
      {types::kAws,
       "etcd-0",
       "v1.17.5",
       {{"Other", "True"}},
       "Unknown",
       "Health status couldn't be determined."},
      {types::kAzure,
       "scheduler",
       "v1.17.5",
       {{"Healthy", "False"}},
       "Unsupported",
       "Health status is unsupported for [scheduler] in [AZURE] provider."},
      {types::kOpenshift,
       "Scheduler",
       "v1.17.5",
       {{"Healthy", "False"}},
       "Unsupported",
       "Health status is unsupported for [Scheduler] in [OPENSHIFT] provider."},
      {types::kAws, "scheduler", "v1.17.5", {{"Healthy", "False"}}, "False", "Unhealthy"},
      {types::kAws,
       "scheduler",
       "V1.21.4",
       {{"Healthy", "False"}},
       "Unsupported",
       "Health status is unsupported for kube server version [V1.21.4]."},
      {types::kAws,
       "x",
       "v1.17.5",
       {{"Healthy", "Maybe"}},
       "Unknown",
       "Health status couldn't be determined. Provided status [Maybe]."},
  };
  for (const auto& c : cases) {
    // The provider is fixed when the stage is created, so every case needs its own fixture.
    Fixture f(c.p);
    f.src.kube_server_version = c.version;
    // The list is optional at two levels, and both must be set before an item can be added.
    f.src.component_status_list.emplace();
    f.src.component_status_list->list.emplace();
    f.src.component_status_list->list->items.push_back(CS(c.name, c.conds));
    auto* out = f.Run();
    // Fatal checks, because the lines below dereference the list and read its first element.
    ASSERT_TRUE(out->component_status->list);
    ASSERT_EQ(out->component_status->list->size(), 1u);
    EXPECT_EQ((*out->component_status->list)[0].status, c.rating) << c.name;
    EXPECT_EQ((*out->component_status->list)[0].message, c.message) << c.name;
  }
}

// Calls the message builder directly, as CS cannot supply a message or an error. The last two
// arguments are message, then error, but the text names the error first. An empty part is dropped
// together with its label.
TEST(AggregationTest, FalseMessages) {
  EXPECT_EQ(GetUserFriendlyMsg(types::kAws, "x", "v1.17.5", "Healthy", "False", "m", "e"),
            "Unhealthy with error: [e] and message: [m]");
  EXPECT_EQ(GetUserFriendlyMsg(types::kAws, "x", "v1.17.5", "Healthy", "False", "", "e"),
            "Unhealthy with error: [e]");
  EXPECT_EQ(GetUserFriendlyMsg(types::kAws, "x", "v1.17.5", "Healthy", "False", "m", ""),
            "Unhealthy with message: [m]");
  // With neither a version nor a condition type, the status alone picks the wording. An empty
  // status is left out too, as the next check shows.
  EXPECT_EQ(GetUserFriendlyMsg(types::kAws, "x", "", "", "Unknown", "m", ""),
            "Health status couldn't be determined. Provided status [Unknown] and message [m].");
  EXPECT_EQ(GetUserFriendlyMsg(types::kAws, "x", "", "", "", "m", ""),
            "Health status couldn't be determined. Provided message [m].");
}

// Pins the order of precedence: an unknown control plane node outranks an unhealthy one, and
// unhealthy outranks warning. Worker trouble only lowers the cluster to warning, even with two
// workers UNHEALTHY. A worker with empty health does not prevent a healthy result, and neither
// does having no nodes and no components.
TEST(AggregationTest, Decisions) {
  struct Case {
    std::string what;
    std::vector<types::Node> nodes;
    std::vector<std::pair<std::string, std::string>> cs;  // name, condition status
    Health want;
    std::string message;
  } cases[] = {
      {"unknown beats unhealthy master",
       {N("MASTER", "UNKNOWN"), N("MASTER", "UNHEALTHY")},
       {},
       kHealthUnspecified,
       "1 control plane node is in UNKNOWN state"},
      {"two false cs and three unhealthy masters",
       {N("MASTER", "UNHEALTHY"), N("MASTER", "UNHEALTHY"), N("MASTER", "UNHEALTHY")},
       {{"a", "False"}, {"b", "False"}},
       kUnhealthy,
       "2 component status and 3 control plane nodes are in UNHEALTHY state"},
      {"one false cs",
       {N("MASTER", "HEALTHY")},
       {{"scheduler", "False"}},
       kUnhealthy,
       "1 component status is in UNHEALTHY state"},
      {"a cs without healthy condition",
       {},
       {{"x", ""}},
       kHealthUnspecified,
       "1 component status is in UNKNOWN state"},
      {"warning master", {N("MASTER", "WARNING")}, {}, kWarning, "1 node is in WARNING state."},
      {"unknown and unhealthy workers",
       {N("WORKER", "UNKNOWN"), N("WORKER", "UNHEALTHY"), N("WORKER", "UNHEALTHY")},
       {},
       kWarning,
       "1 worker node(s) are in UNKNOWN state and 2 worker node(s) are in UNHEALTHY state."},
      {"all healthy",
       {N("MASTER", "HEALTHY"), N("WORKER", "HEALTHY"), N("WORKER", "")},
       {{"etcd-0", "True"}},
       kHealthy,
       "Cluster is healthy"},
      {"nothing", {}, {}, kHealthy, "Cluster is healthy"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // A version that passes the support check. With v1.18.0, for instance, the False components
    // would be rated Unsupported and the unhealthy cases would lose their input.
    f.src.kube_server_version = "v1.17.5";
    int i = 0;
    // Numbered keys n0, n1, n2 keep otherwise equal nodes apart; under one shared key, three
    // unhealthy masters would collapse into one.
    for (const auto& n : c.nodes) f.src.nodes["n" + std::to_string(i++)] = n;
    f.src.component_status_list.emplace();
    f.src.component_status_list->list.emplace();
    for (const auto& [name, st] : c.cs) {
      // An empty status stands for a component with no conditions at all, not for a Healthy
      // condition with empty text.
      f.src.component_status_list->list->items.push_back(st.empty() ? CS(name, {})
                                                                    : CS(name, {{"Healthy", st}}));
    }
    auto* out = f.Run();
    EXPECT_EQ(out->cluster->overall_health.status, c.want) << c.what;
    EXPECT_EQ(out->cluster->overall_health.message, c.message) << c.what;
    // The timestamp is expected for every outcome, including the one with no data.
    EXPECT_TRUE(out->cluster->overall_health.timestamp.has_value()) << c.what;
  }
}

// u, h and w count unknown workers, unhealthy workers and warning nodes. The arguments come in
// that order, but the text puts warning before unhealthy. Sentences about one or two groups end in
// a period, while the one naming all three does not.
TEST(AggregationTest, WarningMessages) {
  struct Case {
    int u, h, w;
    std::string want;
  } cases[] = {
      {0, 0, 1, "1 node is in WARNING state."},
      {0, 0, 3, "3 nodes are in WARNING state."},
      {1, 0, 0, "1 worker node is in UNKNOWN state."},
      {2, 0, 0, "2 worker nodes are in UNKNOWN state."},
      {0, 1, 0, "1 worker node is in UNHEALTHY state."},
      {0, 2, 0, "2 worker nodes are in UNHEALTHY state."},
      {1, 0, 2, "1 worker node(s) are in UNKNOWN state and 2 node(s) are in WARNING state."},
      {0, 1, 2, "2 node(s) are in WARNING state and 1 worker node(s) are in UNHEALTHY state."},
      {1, 2, 3,
       "1 worker node(s) are in UNKNOWN state and 3 node(s) are in WARNING state and 2 worker "
       "node(s) are in UNHEALTHY state"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalculateWarningClusterHealthMessage(c.u, c.h, c.w), c.want);
  }
  EXPECT_EQ(CalculateUnknownOrUnhealthyClusterHealthMessage(3, 0, "UNKNOWN"),
            "3 component statuses are in UNKNOWN state");
  // The verb follows the node count when both counts are present: 2 components and 1 node give
  // "is". "component status" also stays singular here, unlike the components-only form above.
  EXPECT_EQ(CalculateUnknownOrUnhealthyClusterHealthMessage(2, 1, "UNHEALTHY"),
            "2 component status and 1 control plane node is in UNHEALTHY state");
  EXPECT_EQ(CalculateUnknownOrUnhealthyClusterHealthMessage(0, 2, "UNHEALTHY"),
            "2 control plane nodes are in UNHEALTHY state");
}

// Sums mixed notations without rounding: 250m + 0.1 is 350m, 2 + 1500m is 3500m, and 64Mi + 1Gi is
// 1088Mi. The two pod counters add up separately, 3 + 1 and 2 + 1.
TEST(AggregationTest, TotalsAreExactAndSharedByReference) {
  Fixture f;
  types::Node a = N("MASTER", "HEALTHY"), b = N("WORKER", "HEALTHY");
  a.cpu.requests = Q("250m");
  a.cpu.allocatable = Q("2");
  a.memory.requests = Q("64Mi");
  a.total_num_of_pods = 3;
  a.num_of_pods = 2;
  b.cpu.requests = Q("0.1");
  b.cpu.allocatable = Q("1500m");
  b.memory.requests = Q("1Gi");
  b.total_num_of_pods = 1;
  b.num_of_pods = 1;
  f.src.nodes = {{"a", a}, {"b", b}};
  auto* out = f.Run();
  const auto& c = *out->cluster;
  EXPECT_EQ(c.cpu.requests.String(), "350m");
  EXPECT_EQ(c.cpu.allocatable.String(), "3500m");
  EXPECT_EQ(c.memory.requests.String(), "1088Mi");
  EXPECT_EQ(c.node_count, 2u);
  EXPECT_EQ(c.control_plane_node_count, 1u);
  EXPECT_EQ(c.worker_node_count, 1u);
  EXPECT_EQ(c.total_pod_count, 4u);
  EXPECT_EQ(c.pod_count, 3u);
  EXPECT_EQ(c.rid, "rid");
  // Compares addresses, not contents: the output refers to the source's node map, so the source
  // must outlive it.
  EXPECT_EQ(out->nodes, &f.src.nodes);
  // No component-status list: absent, not empty.
  EXPECT_FALSE(out->component_status->list.has_value());
  // Must stay last, since c refers into the cluster that Cleanup drops.
  f.stage->Cleanup();
  EXPECT_EQ(f.stage->GetOutput()->cluster, nullptr);
}

// Missing nodes are not a failed run: Run still returns OK and a cluster is produced, with the
// problem recorded in its err and the totals left at zero.
TEST(AggregationTest, NoNodesSetsTheError) {
  Fixture f;
  auto* out = f.Run();
  EXPECT_EQ(out->cluster->err, kNoNodeDataErr);
  EXPECT_TRUE(out->cluster->cpu.requests.IsZero());
}

}  // namespace
}  // namespace agent::pkg::cluster_health_extension::aggregation
