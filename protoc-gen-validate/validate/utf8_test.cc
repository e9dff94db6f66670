#include "protoc-gen-validate/validate/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "protoc-gen-validate/validate/unicode.h"

namespace protoc_gen_validate::validate {
namespace {

struct DecodeCase {
  std::string input;
  char32_t rune;
  std::size_t size;
};

TEST(Utf8Test, DecodesLikeThePeer) {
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

TEST(Utf8Test, CountsEveryInvalidByteAsOneCharacter) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);  // a truncated sequence: each byte counts
  EXPECT_EQ(RuneCount("a\xf0\x9f\x98\x80"), 2u);
}

TEST(UnicodeTest, GeneralCategories) {
  EXPECT_TRUE(IsLower(U'é'));
  EXPECT_TRUE(IsLower(U'ß'));
  EXPECT_TRUE(IsLower(U'µ'));
  EXPECT_FALSE(IsLower(U'É'));
  EXPECT_FALSE(IsLower(U'ª'));  // Lo, not Ll
  EXPECT_TRUE(IsLetter(U'日'));
  EXPECT_TRUE(IsLetter(U'É'));
  EXPECT_FALSE(IsLetter(U'€'));
  EXPECT_TRUE(IsDigit(U'٣'));
  EXPECT_FALSE(IsDigit(U'²'));  // No, not Nd
  EXPECT_FALSE(IsLetter(kRuneError));
  EXPECT_FALSE(IsDigit(kRuneError));
}

}  // namespace
}  // namespace protoc_gen_validate::validate
