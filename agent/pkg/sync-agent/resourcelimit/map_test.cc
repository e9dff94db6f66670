/*
 * Checks flag-name and limit parsing against tables of inputs, and the error-code tag that metrics
 * derive from a status.
 */
#include "agent/pkg/sync-agent/resourcelimit/map.h"

#include <gtest/gtest.h>

#include "agent/pkg/sync-agent/metrics/metrics.h"
#include "platform/rpc/call.h"

namespace agent::pkg::sync_agent::resourcelimit {
namespace {

// "pxq.limit.cluster..count" loses its prefix to become ".count", then its suffix to become empty,
// and an empty resource name is refused.
TEST(LimitFlagsTest, Names) {
  struct Case {
    std::string name;
    std::optional<std::string> resource;
  } cases[] = {
      {"pxq.limit.cluster.pod.count", "pod"},
      {"pxq.limit.cluster.pods.count", "pods"},
      {"pxq.limit.cluster.count", "count"},  // prefix and suffix overlap
      {"pxq.limit.cluster..count", std::nullopt},
      {"pxq.limit.cluster.pod", std::nullopt},
      {"pxq.extension-flag.agent.enable-pprof", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LimitResourceName(c.name), c.resource) << c.name;
}

TEST(LimitFlagsTest, Values) {
  struct Case {
    std::string value;
    std::optional<int64_t> limit;
  } cases[] = {
      {"100", 100},
      {"-1", -1},
      {"+7", 7},
      {"0", 0},
      {"", std::nullopt},
      {"ten", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"-", std::nullopt},
      {"99999999999999999999", std::nullopt},  // overflows
  };
  for (const auto& c : cases) {
    auto r = ParseLimit(c.value);
    EXPECT_EQ(r.ok(), c.limit.has_value()) << c.value;
    // Both sides are tested before they are dereferenced, so a mismatch is reported by the check
    // above and does not read an empty value.
    if (r.ok() && c.limit) {
      EXPECT_EQ(*r, *c.limit);
    }
  }
  EXPECT_EQ(ParseLimit("").status().message(), "empty value");
}

// A plain error has no gRPC code and is tagged "Internal". The last case shows that wrapping a
// status with a prefix does not hide the code beneath it.
TEST(MetricsTest, ErrorCodes) {
  EXPECT_EQ(metrics::ErrorCodeForTag({}), "OK");
  EXPECT_EQ(metrics::ErrorCodeForTag(platform::Status::Error("x")), "Internal");
  EXPECT_EQ(metrics::ErrorCodeForTag(platform::Status::Wrap(
                "update: ", platform::rpc::FromGrpc(grpc::Status(grpc::UNAVAILABLE, "down")))),
            "Unavailable");
}

}  // namespace
}  // namespace agent::pkg::sync_agent::resourcelimit
