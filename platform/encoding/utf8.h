#ifndef PLATFORM_ENCODING_UTF8_H_
#define PLATFORM_ENCODING_UTF8_H_

// UTF-8 decoding as Go's unicode/utf8 does it: a byte that does not begin a
// valid, shortest-form sequence of a scalar value decodes as U+FFFD one byte
// long, so every invalid byte counts as one character.
//
//   for (std::string_view rest = text; !rest.empty();) {
//     encoding::DecodedRune d = encoding::DecodeRune(rest);
//     rest.remove_prefix(d.size);
//   }

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::encoding {

// The replacement character an invalid byte decodes to.
inline constexpr char32_t kRuneError = 0xFFFD;

// One decoded character and the number of bytes it took.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};

// Decodes the first character of `s`; {kRuneError, 0} for an empty text.
DecodedRune DecodeRune(std::string_view s);

// Decodes the last character of `s` as Go's DecodeLastRuneInString does: a
// byte that does not end a valid sequence reaching back to its start is
// {kRuneError, 1}; {kRuneError, 0} for an empty text.
DecodedRune DecodeLastRune(std::string_view s);

// The number of characters of `s`, an invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

// Appends the UTF-8 form of `r` (U+FFFD for a value that is no scalar value).
void AppendRune(std::string& out, char32_t r);

// Whether `s` is well-formed UTF-8 throughout.
bool IsValidUtf8(std::string_view s);

}  // namespace platform::encoding

#endif  // PLATFORM_ENCODING_UTF8_H_
