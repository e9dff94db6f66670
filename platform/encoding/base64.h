#ifndef PLATFORM_ENCODING_BASE64_H_
#define PLATFORM_ENCODING_BASE64_H_

// Base64 and base32 with the standard alphabets and padding, decoding as Go's
// encoding/base64 and encoding/base32 do: line breaks are skipped, anything
// else outside the alphabet is an error at its input byte.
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
// offset of the offending byte in `*error_at` when given (an unfinished last
// group is reported where it begins).
bool Base64Decode(std::string_view text, std::string& out, size_t* error_at = nullptr);

// The padded base32 form of `data`.
std::string Base32Encode(std::string_view data);

// As Base64Decode, for base32.
bool Base32Decode(std::string_view text, std::string& out, size_t* error_at = nullptr);

}  // namespace platform::encoding

#endif  // PLATFORM_ENCODING_BASE64_H_
