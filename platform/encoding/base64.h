#ifndef PLATFORM_ENCODING_BASE64_H_
#define PLATFORM_ENCODING_BASE64_H_

// Base64 and base32 with the standard alphabets and padding, decoding as Go's
// encoding/base64 and encoding/base32 do: line breaks are skipped, anything
// else outside the alphabet is an error at its input byte, and errors name
// the offsets Go's errors name.
//
//   std::string text = encoding::Base64Encode("hello");  // "aGVsbG8="
//   std::string data;
//   size_t at = 0;
//   if (!encoding::Base64Decode(text, data, &at)) ...  // bad byte at `at`

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::encoding {

// The padded base64 form of `data`.
std::string Base64Encode(std::string_view data);

// Appends the bytes `text` encodes to `out`; false on bad input, with the
// offset Go reports in `*error_at` when given: the offending byte, or for
// an unfinished last group the offset as many bytes before the end as the
// group has characters, and for a missing second '=' the end.
bool Base64Decode(std::string_view text, std::string& out, size_t* error_at = nullptr);

// The padded base32 form of `data`.
std::string Base32Encode(std::string_view data);

// As Base64Decode, for base32; line breaks are dropped before decoding, so
// `*error_at` counts the text without them. Whatever follows a complete
// final padding is ignored, as Go ignores it.
bool Base32Decode(std::string_view text, std::string& out, size_t* error_at = nullptr);

}  // namespace platform::encoding

#endif  // PLATFORM_ENCODING_BASE64_H_
