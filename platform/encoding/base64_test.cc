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

// Malformed input fails at the offset Go's decoders report; line breaks are
// skipped (base32 counts offsets without them).
TEST(Base64, DecodeErrors) {
  struct Case {
    std::string in;
    bool ok;
    size_t at;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"aGVs\r\nbG8=\n", true, 0, "hello"},
           {"YQ=\n=", true, 0, "a"},
           {"aGVs bG8=", false, 4, ""},
           {"aGVsbG8", false, 4, ""},
           {"aGVsbG=c", false, 6, ""},  // the '=' before the byte that is not '='
           {"aG==bG8=", false, 4, ""},
           {"a===", false, 1, ""},
           {"YQ=", false, 3, ""},     // the second '=' missing: the end
           {"YQ=\nx", false, 3, ""},  // the line break before the bad byte
           {"YW\nJ", false, 1, ""},   // a short group: its length before the end
           {"aGVsbG8=\n\nx", false, 10, ""},
       }) {
    std::string out;
    size_t at = 0;
    ASSERT_EQ(Base64Decode(c.in, out, &at), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    } else {
      EXPECT_EQ(at, c.at) << c.in;
    }
  }
  for (const Case& c : std::vector<Case>{
           {"NBSWY3DP\nNBUQ====", true, 0, "hellohi"},
           {"MZXW6===x", true, 0, "foo"},  // what follows the padding is ignored
           {"MZ======MZ", true, 0, "f"},
           {"NBUQ===", false, 7, ""},  // too little padding: the end
           {"NB1Q====", false, 2, ""},
           {"MZXW6===MZXW6===", false, 5, ""},  // a '=' before the last eight bytes
           {"MZXW6Y==", false, 6, ""},          // six characters make no whole byte
           {"MY=a====", false, 2, ""},
           {"MZ\nXW6YT", false, 0, ""},
       }) {
    std::string out;
    size_t at = 0;
    ASSERT_EQ(Base32Decode(c.in, out, &at), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    } else {
      EXPECT_EQ(at, c.at) << c.in;
    }
  }
}

}  // namespace
}  // namespace platform::encoding
