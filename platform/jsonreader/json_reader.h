#ifndef PLATFORM_JSONREADER_JSON_READER_H_
#define PLATFORM_JSONREADER_JSON_READER_H_

// The reader of JSON text behind ParseJSON (platform/kube/gojson.h). The JSON library's own parser
// takes the text a character at a time into a token buffer, which made up
// much of the cost of decoding lists; this one reads it in one pass without
// recursion, takes the plain runs of strings whole, and builds the same
// values the library builds.

#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/status/status.h"

namespace platform::jsonreader {

// Reads `text` into the value the JSON library's parser makes of it, with
// the same types (an integer that fits is number_unsigned when
// non-negative and number_integer when negative, any other number a double
// read in the C locale; a NUL byte where a token may start ends the text,
// as it does for the library), and refuses all it refuses, with two
// differences:
// arrays and objects nested deeper than `max_depth` fail as they open
// ("JSON nested deeper than <max_depth> levels"), and an escape of an
// unpaired UTF-16 surrogate reads as U+FFFD. Errors are "invalid JSON at
// byte N", N the library's 1-based offset, or "invalid JSON: number out of
// range" for a number beyond a double; they never quote the text.
Result<nlohmann::json> ReadJSON(std::string_view text, int max_depth);

}  // namespace platform::jsonreader

#endif  // PLATFORM_JSONREADER_JSON_READER_H_
