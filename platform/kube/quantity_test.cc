#include "platform/kube/quantity.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/kube/testing/random_text.h"

namespace platform::kube {
namespace {

struct Case {
  const char* in;
  const char* canonical;
  int64_t value, milli;
};

// Each text parses to its canonical text and values, and the canonical text
// reads back as the same quantity.
void ExpectParses(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = Quantity::Parse(c.in);
    ASSERT_TRUE(q.ok()) << q.status().message();
    EXPECT_EQ(q->String(), c.canonical);
    EXPECT_EQ(q->Value(), c.value);
    EXPECT_EQ(q->MilliValue(), c.milli);
    auto again = Quantity::Parse(q->String());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Cmp(*q), 0);
  }
}

TEST(Quantity, ParseAndCanonicalText) {
  ExpectParses({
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
  });
  for (const char* bad : {"", "abc", "1.2.3", "1Ki2", "1Xi", "1e", "5 m", "--1", "m"}) {
    EXPECT_FALSE(Quantity::Parse(bad).ok()) << bad;
  }
}

// Expected texts and values are those of the Kubernetes libraries, except
// that values beyond 64 bits saturate (the libraries wrap or give 0) and the
// text is always canonical.
TEST(Quantity, AgreesWithTheAPIServerAtTheEdges) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  ExpectParses({
      // Scaling beyond 128 bits saturates instead of wrapping negative.
      {"4665629320719823312.971764806311E", "4665629320719823312971764806311M", kMax, kMax},
      {"1e18", "1e18", 1000000000000000000, kMax},
      {"-1e30", "-1e30", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()},
      // Digits beyond the kept precision round the value up.
      {"0.1000000000000000000000000000000000000001", "100000001n", 1, 101},
      {"1.0000000000000000000000000000000000000000000001", "1000000001n", 2, 1001},
      {"1.23456789", "1234567890n", 2, 1235},
      {"1e-20", "1e-9", 1, 1},
      {"1e-9999", "1e-9", 1, 1},
      {"0.5e-9", "1e-9", 1, 1},
      {"1.234567e-7", "124e-9", 1, 1},
      // The exponent form keeps any exponent, a multiple of three.
      {"1e30", "1e30", kMax, kMax},
      {"62e21", "62e21", kMax, kMax},
      {"1e19", "10e18", kMax, kMax},
      {"1e308", "100e306", kMax, kMax},
      {"1e1000", "10e999", kMax, kMax},
      {"1e99999", "1e99999", kMax, kMax},
      {"5e-1", "500e-3", 1, 500},
      {"1E3", "1e3", 1000, 1000000},
      {"1E", "1E", 1000000000000000000, kMax},
      {"1000E", "1000E", kMax, kMax},
      // Binary quantities stop at the largest 64-bit integer.
      {"8Ei", "9223372036854775807", kMax, kMax},
      {"16Ei", "9223372036854775807", kMax, kMax},
      {"-8Ei", "-9223372036854775807", -kMax, std::numeric_limits<int64_t>::min()},
      {"9223372036854775807.5Ki", "9223372036854775807", kMax, kMax},
      {"7Ei", "7Ei", 8070450532247928832, kMax},
      {"8191Pi", "8191Pi", 9222246136947933184, kMax},
      // Binary multiples round to nanos after scaling; below one they are decimal.
      {"1.0001Ki", "1024102400u", 1025, 1024103},
      {"0.0000000001Ki", "103n", 1, 1},
      {"0.0001Ki", "102400u", 1, 103},
      {"1.5Ki", "1536", 1536, 1536000},
      {"1025Ki", "1025Ki", 1049600, 1049600000},
      // Beyond the kept precision the integer rounds up rather than losing digits.
      {"12345678901234567890123456789012345678999", "12345678901234567890123456789012345680k", kMax,
       kMax},
      {"-0", "0", 0, 0},
      {"000.000", "0", 0, 0},
      {"00001", "1", 1, 1000},
  });
  for (const char* bad : {"1e", "1e+", "1Ki2", "1ki", "0x1", "1 ", "1e3k", "1m3", "1e1234567890",
                          ".", "+", "-.", "Ki", "e3", ".Ei", "1000e999999999",
                          "123456789012345678901234567890123456789012345E999999999"}) {
    EXPECT_FALSE(Quantity::Parse(bad).ok()) << bad;
  }
}

TEST(Quantity, ArithmeticOnFarApartValuesStaysDefined) {
  auto huge = *Quantity::Parse("1e99999");
  auto tiny = *Quantity::Parse("1n");
  EXPECT_EQ(huge.Cmp(tiny), 1);
  EXPECT_EQ(tiny.Cmp(huge), -1);
  EXPECT_EQ(Quantity::Parse("-1e99999")->Cmp(tiny), -1);
  EXPECT_EQ(Quantity::Parse("1e30")->Cmp(*Quantity::Parse("1000e27")), 0);
  // The small side only rounds the sum up at the last kept digit.
  auto sum = huge;
  sum.Add(tiny);
  EXPECT_EQ(sum.Cmp(huge), 1);
  auto a = *Quantity::Parse("1e30");
  a.Add(*Quantity::Parse("1n"));
  EXPECT_EQ(a.String(), "1000000000000000000000000000000000001e-6");
  // A suffixed sum far beyond the largest suffix is written with an exponent.
  auto big = *Quantity::Parse("1");
  big.Add(*Quantity::Parse("1e999999999"));
  EXPECT_EQ(big.String(), "1000000000000000000000000000000000001e999999963");
  EXPECT_EQ(Quantity::Parse(big.String())->Cmp(big), 0);
  auto wide = *Quantity::Parse("1");
  wide.Add(*Quantity::Parse("1e80"));
  EXPECT_EQ(wide.String(), "100000000000000000000000000000000000100000000000000000000000000E");
  auto b = *Quantity::Parse("8Ei");
  b.Add(*Quantity::Parse("8Ei"));
  EXPECT_EQ(b.Value(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(b.String(), "18446744073709551614");
}

// Generated texts never crash or overflow (the test build checks undefined
// behaviour), and the canonical text of what parses reads back equal.
TEST(Quantity, GeneratedTextsRoundTrip) {
  const std::vector<std::string> pieces = {"0", "1", "9",  "5",  "99999999999", ".",   "-", "+",
                                           "e", "E", "e-", "e+", "Ki",          "Ei",  "m", "n",
                                           "k", "P", "u",  "i",  "12",          "0000"};
  int accepted = 0;
  for (const std::string& text : testing::RandomTexts(pieces, 20000, 8)) {
    auto q = Quantity::Parse(text);
    if (!q.ok()) continue;
    ++accepted;
    SCOPED_TRACE(text);
    auto again = Quantity::Parse(q->String());
    ASSERT_TRUE(again.ok()) << q->String();
    EXPECT_EQ(again->Cmp(*q), 0) << q->String();
    EXPECT_EQ(again->String(), q->String());
    Quantity sum = *q;
    sum.Add(*again);
    (void)sum.Value();
    (void)sum.MilliValue();
    EXPECT_GE(sum.Cmp(*q) * q->Cmp(Quantity()), 0);
  }
  EXPECT_GT(accepted, 1000);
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
