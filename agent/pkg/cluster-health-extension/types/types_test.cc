#include "agent/pkg/cluster-health-extension/types/types.h"

#include <gtest/gtest.h>

#include "platform/strings/strings.h"

namespace agent::pkg::cluster_health_extension::types {
namespace {

using platform::strings::Sprintf;

TEST(CloudProviderTest, TextsAndAgentValues) {
  struct Case {
    int32_t agent;
    CloudProvider want;
    std::string text;
  } cases[] = {
      {0, kUnknown, "UNKNOWN"},  {1, kNone, "NONE"},           {4, kAzure, "AZURE"},
      {5, kOstrel, "OSTREL"},    {6, kOpenshift, "OPENSHIFT"}, {7, kUnknown, "UNKNOWN"},
      {-1, kUnknown, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetCustomCloudProvider(c.agent), c.want) << c.agent;
    EXPECT_EQ(String(GetCustomCloudProvider(c.agent)), c.text) << c.agent;
  }
  EXPECT_EQ(String(static_cast<CloudProvider>(9)), "9");
}

TEST(WarningFormatsTest, OnlyTheLastHasNoFullStop) {
  EXPECT_EQ(Sprintf(kWarningMsgFmt, 1, 2, 3),
            "1 worker node(s) are in UNKNOWN state and 2 node(s) are in WARNING state and 3 "
            "worker node(s) are in UNHEALTHY state");
  EXPECT_EQ(Sprintf(kWarningMsgWithWorkerUnknownAndUnhealthyFmt, 1, 2),
            "1 worker node(s) are in UNKNOWN state and 2 worker node(s) are in UNHEALTHY state.");
}

}  // namespace
}  // namespace agent::pkg::cluster_health_extension::types
