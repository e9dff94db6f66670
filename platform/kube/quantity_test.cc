#include "platform/kube/quantity.h"

#include <gtest/gtest.h>

namespace platform::kube {
namespace {

TEST(Quantity, ParseAndCanonicalText) {
  struct Case {
    const char* in;
    const char* canonical;
    int64_t value, milli;
  };
  for (const Case& c : std::vector<Case>{
           {"0", "0", 0, 0},
           {"100m", "100m", 1, 100},
           {"1.5", "1500m", 2, 1500},
           {"0.1", "100m", 1, 100},
           {"1000", "1k", 1000, 1000000},
           {"1500", "1500", 1500, 1500000},
           {"1Gi", "1Gi", 1073741824, 1073741824000},
           {"1536Mi", "1536Mi", 1610612736, 1610612736000},
           {"1024", "1024", 1024, 1024000},
           {"0.5Gi", "512Mi", 536870912, 536870912000},
           {"2000Ki", "2000Ki", 2048000, 2048000000},
           {"1e3", "1e3", 1000, 1000000},
           {"12e6", "12e6", 12000000, 12000000000},
           {"1.5e3", "1500", 1500, 1500000},
           {"-1.5", "-1500m", -2, -1500},
           {"1n", "1n", 1, 1},
           {"0.0000000001", "1n", 1, 1},
           {"+5k", "5k", 5000, 5000000},
       }) {
    SCOPED_TRACE(c.in);
    auto q = Quantity::Parse(c.in);
    ASSERT_TRUE(q.ok()) << q.status().message();
    EXPECT_EQ(q->String(), c.canonical);
    EXPECT_EQ(q->Value(), c.value);
    EXPECT_EQ(q->MilliValue(), c.milli);
  }
  for (const char* bad : {"", "abc", "1.2.3", "1Ki2", "1Xi", "1e", "5 m", "--1", "m"}) {
    EXPECT_FALSE(Quantity::Parse(bad).ok()) << bad;
  }
}

TEST(Quantity, ExactAdd) {
  auto a = *Quantity::Parse("100m");
  a.Add(*Quantity::Parse("1.9"));
  EXPECT_EQ(a.String(), "2");
  auto b = *Quantity::Parse("1Gi");
  b.Add(*Quantity::Parse("512Mi"));
  EXPECT_EQ(b.String(), "1536Mi");
  // 0.1 + 0.2 is exactly 0.3.
  auto c = *Quantity::Parse("0.1");
  c.Add(*Quantity::Parse("0.2"));
  EXPECT_EQ(c.Cmp(*Quantity::Parse("300m")), 0);
  Quantity z;
  z.Add(*Quantity::Parse("1Ki"));
  EXPECT_EQ(z.String(), "1Ki");
  EXPECT_EQ(Quantity::FromMilli(250).String(), "250m");
}

}  // namespace
}  // namespace platform::kube
