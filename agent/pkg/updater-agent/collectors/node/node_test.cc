#include "agent/pkg/updater-agent/collectors/node/node.h"

#include <gtest/gtest.h>

namespace agent::pkg::updater_agent::collectors::node {
namespace {

platform::kube::Unstructured Node(const std::string& cpu, const std::string& memory,
                                  const std::string& kubelet) {
  platform::kube::Unstructured n;
  if (!cpu.empty()) n.content()["status"]["capacity"]["cpu"] = cpu;
  if (!memory.empty()) n.content()["status"]["capacity"]["memory"] = memory;
  n.content()["status"]["nodeInfo"]["kubeletVersion"] = kubelet;
  return n;
}

TEST(CollectNodeInformationTest, MillicoresAndMiBPerNode) {
  auto md = CollectNodeInformation({Node("2", "8589935104", "v1.1"),  // 8 GiB + 512 bytes
                                    Node("500m", "1Gi", "v1.2"), Node("", "", "v1.3")});
  EXPECT_EQ(md.vcpu_count, 2500);
  EXPECT_EQ(md.physical_memory, 8192 + 1024);
  EXPECT_EQ(md.kube_server_version, "v1.3");
  auto none = CollectNodeInformation({});
  EXPECT_EQ(none.vcpu_count, 0);
  EXPECT_EQ(none.physical_memory, 0);
}

}  // namespace
}  // namespace agent::pkg::updater_agent::collectors::node
