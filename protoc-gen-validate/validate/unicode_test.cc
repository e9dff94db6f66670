#include "protoc-gen-validate/validate/unicode.h"

#include <gtest/gtest.h>

#include "platform/encoding/utf8.h"

namespace protoc_gen_validate::validate {
namespace {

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
  EXPECT_FALSE(IsLetter(platform::encoding::kRuneError));
  EXPECT_FALSE(IsDigit(platform::encoding::kRuneError));
}

}  // namespace
}  // namespace protoc_gen_validate::validate
