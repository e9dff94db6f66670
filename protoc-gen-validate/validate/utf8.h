#ifndef PROTOC_GEN_VALIDATE_VALIDATE_UTF8_H_
#define PROTOC_GEN_VALIDATE_VALIDATE_UTF8_H_

// UTF-8 decoding with the rules the peer's validators use: a byte that does
// not begin a valid, shortest-form sequence of a scalar value decodes as
// U+FFFD one byte long, so every invalid byte counts as one character.

#include <cstddef>
#include <string_view>

namespace protoc_gen_validate::validate {

// The replacement character an invalid byte decodes to.
inline constexpr char32_t kRuneError = 0xFFFD;

// One decoded character and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};

// Decodes the first character of `s`; {kRuneError, 0} for an empty text.
DecodedRune DecodeRune(std::string_view s);

// The number of characters of `s`, an invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

// Appends the UTF-8 form of `r` (U+FFFD for a value that is no scalar value).
void AppendRune(std::string& out, char32_t r);

}  // namespace protoc_gen_validate::validate

#endif  // PROTOC_GEN_VALIDATE_VALIDATE_UTF8_H_
