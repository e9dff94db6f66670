#include "platform/encoding/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::encoding {
namespace {

struct DecodeCase {
  std::string input;
  char32_t rune;
  std::size_t size;
};

TEST(Utf8Test, DecodesLikeGo) {
  const DecodeCase cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", U'é', 2},
      {"\xe2\x82\xac", U'€', 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", kRuneError, 3},  // a real U+FFFD is three bytes long
      {"\xff", kRuneError, 1},
      {"\x80", kRuneError, 1},              // stray continuation byte
      {"\xc3", kRuneError, 1},              // truncated
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\xc0\xaf", kRuneError, 1},          // overlong
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xc3\x28", kRuneError, 1},          // bad continuation
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeRune(c.input);
    EXPECT_EQ(d.rune, c.rune) << c.input;
    EXPECT_EQ(d.size, c.size) << c.input;
  }
}

// The last character: a byte that does not end a valid sequence is one
// invalid byte, even when a valid character ends just before it.
TEST(Utf8Test, DecodesLastCharacterLikeGo) {
  const DecodeCase cases[] = {
      {"", kRuneError, 0},
      {"ab", 'b', 1},
      {"a\xc3\xa9", U'é', 2},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", kRuneError, 3},
      {"a\xc2\x85\x85", kRuneError, 1},  // U+0085 then a stray continuation byte
      {"\xe2\x82", kRuneError, 1},       // truncated
      {"\xc3", kRuneError, 1},
      {"\x80\x80\x80\x80\x80", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},  // surrogate
      {"\xc3\xa9\xc3", kRuneError, 1},
  };
  for (const auto& c : cases) {
    const DecodedRune d = DecodeLastRune(c.input);
    EXPECT_EQ(d.rune, c.rune) << c.input;
    EXPECT_EQ(d.size, c.size) << c.input;
  }
}

TEST(Utf8Test, CountsEveryInvalidByteAsOneCharacter) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);  // a truncated sequence: each byte counts
  EXPECT_EQ(RuneCount("a\xf0\x9f\x98\x80"), 2u);
}

TEST(Utf8Test, ValidatesWholeTexts) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("h\xc3\xa9llo \xef\xbf\xbd \xf0\x9f\x98\x80"));
  for (const char* bad :
       {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3\x28"}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << bad;
  }
}

TEST(Utf8Test, AppendsScalarValues) {
  std::string out;
  for (char32_t r : {char32_t('a'), U'\u00e9', U'\u20ac', char32_t(0x1F600), char32_t(0xD800),
                     char32_t(0x110000)}) {
    AppendRune(out, r);
  }
  EXPECT_EQ(out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace platform::encoding
