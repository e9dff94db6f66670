#include "platform/encoding/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::encoding {
namespace {

TEST(Base64, RoundTrips) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", "abcde",
                                                       std::string("\0\xff\x10", 3)}) {
    std::string b64, b32;
    ASSERT_TRUE(Base64Decode(Base64Encode(s), b64)) << s;
    EXPECT_EQ(b64, s);
    ASSERT_TRUE(Base32Decode(Base32Encode(s), b32)) << s;
    EXPECT_EQ(b32, s);
  }
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(Base32Encode("hello"), "NBSWY3DP");
  EXPECT_EQ(Base32Encode("hi"), "NBUQ====");
}

// Malformed input fails at the byte that makes it so; line breaks are skipped.
TEST(Base64, DecodeErrors) {
  struct Case {
    std::string in;
    bool ok;
    size_t at;
  };
  for (const Case& c : std::vector<Case>{
           {"aGVs\r\nbG8=\n", true, 0},
           {"aGVs bG8=", false, 4},
           {"aGVsbG8", false, 4},
           {"aGVsbG=c", false, 7},
           {"aG==bG8=", false, 4},
           {"a===", false, 1},
       }) {
    std::string out;
    size_t at = 0;
    ASSERT_EQ(Base64Decode(c.in, out, &at), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(at, c.at) << c.in;
    }
  }
  std::string out;
  size_t at = 0;
  EXPECT_FALSE(Base32Decode("NBUQ===", out, &at));
  EXPECT_EQ(at, 0u);
  EXPECT_FALSE(Base32Decode("NB1Q====", out, &at));
  EXPECT_EQ(at, 2u);
}

}  // namespace
}  // namespace platform::encoding
