#include "protoc-gen-validate/validate/unicode.h"

#include <re2/re2.h>

#include <string>

#include "platform/encoding/utf8.h"

namespace protoc_gen_validate::validate {
namespace {

struct Classes {
  re2::RE2 letter{"\\pL"};
  re2::RE2 lower{"\\p{Ll}"};
  re2::RE2 digit{"\\p{Nd}"};
};

const Classes& GetClasses() {
  static const Classes classes;
  return classes;
}

// Built while the program starts, before any validator runs.
[[maybe_unused]] const Classes& classes_at_start = GetClasses();

bool InClass(char32_t r, const re2::RE2& re) {
  std::string text;
  platform::encoding::AppendRune(text, r);
  return re2::RE2::FullMatch(text, re);
}

}  // namespace

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return InClass(r, GetClasses().letter);
}

bool IsLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return InClass(r, GetClasses().lower);
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return InClass(r, GetClasses().digit);
}

}  // namespace protoc_gen_validate::validate
