/*
 * Checks formatting and parsing against one instant, with and without its fraction, then zone
 * offsets on both sides of UTC and texts that must be refused.
 */
#include "platform/kube/time.h"

#include <gtest/gtest.h>

namespace platform::kube {
namespace {

TEST(KubeTime, FormatAndParse) {
  Time t = Time(std::chrono::seconds(1767225600)) + std::chrono::microseconds(123456);
  EXPECT_EQ(FormatTime(t), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatMicroTime(t), "2026-01-01T00:00:00.123456Z");
  // Equality is exact because `t` has whole microseconds, the finest step the parser keeps.
  EXPECT_EQ(*ParseTime("2026-01-01T00:00:00.123456Z"), t);
  EXPECT_EQ(FormatTime(*ParseTime("2026-01-01T02:30:00+02:30")), "2026-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(*ParseTime("2025-12-31T21:00:00-03:00")), "2026-01-01T00:00:00Z");
  for (const char* bad :
       {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00.Z",
        "2026-01-01T00:00:00Zjunk", "2026-01-01 00:00:00Z"}) {
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace platform::kube
