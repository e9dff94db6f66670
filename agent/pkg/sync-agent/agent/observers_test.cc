// The observer set over the fake API server: which observers a sequence of
// desired lists leaves, and a closed set that starts nothing.

#include "agent/pkg/sync-agent/agent/observers.h"

#include <gtest/gtest.h>

#include "platform/kube/testing/fake_client.h"
#include "platform/log/testing/log_capture.h"

namespace agent::pkg::sync_agent::agent {
namespace {

using namespace std::chrono_literals;
using GVR = ObserverSet::GVR;

const GVR kConfigMaps{"", "v1", "configmaps"};
const GVR kPods{"", "v1", "pods"};
const GVR kDeployments{"apps", "v1", "deployments"};

// The steps share one set, so each starts from the observers the step before it left; their order
// is part of the test.
TEST(ObserverSetTest, FollowsTheDesiredLists) {
  auto api = std::make_shared<platform::kube::testing::FakeClient>();
  api->Serve(kConfigMaps, "ConfigMap", true);
  api->Serve(kPods, "Pod", true);
  api->Serve(kDeployments, "Deployment", true);
  platform::log_::testing::LogCapture log;
  ObserverSet set(log.logger(), api, std::make_shared<observer::EventChannel>(100),
                  observer::ReflectorOptions{}, 5s);
  struct Step {
    const char* what;
    std::vector<GVR> watch;
    std::vector<GVR> poll;
    std::map<GVR, bool> observed;  // true: watched
  };
  // In the second step pods leave the poll list because they are also in the watch list: the poll
  // observer is removed and a watch takes its place. The third step turns config maps the other
  // way while pods stay watched.
  const Step steps[] = {
      {"first lists", {kConfigMaps}, {kPods}, {{kConfigMaps, true}, {kPods, false}}},
      {"in both lists: watched alone",
       {kConfigMaps, kPods},
       {kPods},
       {{kConfigMaps, true}, {kPods, true}}},
      {"moved from the watch list to the poll list",
       {kPods},
       {kConfigMaps, kDeployments},
       {{kConfigMaps, false}, {kPods, true}, {kDeployments, false}}},
      {"nothing wanted", {}, {}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // The interval is reported as unchanged, so only the lists decide which observers stay.
    set.Apply(s.watch, s.poll, /*interval_changed=*/false, 50s, 3h, nullptr);
    EXPECT_EQ(set.Observed(), s.observed);
    // Asks for all three resources, so Has is also checked for those without an observer.
    for (const auto& gvr : {kConfigMaps, kPods, kDeployments}) {
      EXPECT_EQ(set.Has(gvr), s.observed.count(gvr) != 0) << gvr.String();
    }
  }

  // Fills the set again after the last step emptied it; otherwise the empty result after Close
  // would prove nothing.
  set.Apply({kConfigMaps}, {kPods}, false, 50s, 3h, nullptr);
  EXPECT_FALSE(set.closed());
  set.Close();
  EXPECT_TRUE(set.closed());
  EXPECT_TRUE(set.Observed().empty());
  // The same lists started observers a moment ago, so an empty result now comes from the set being
  // closed.
  set.Apply({kConfigMaps}, {kPods}, false, 50s, 3h, nullptr);
  EXPECT_TRUE(set.Observed().empty());
  set.Close();  // again: nothing to do
}

}  // namespace
}  // namespace agent::pkg::sync_agent::agent
