#ifndef PLATFORM_KUBE_GOJSON_H_
#define PLATFORM_KUBE_GOJSON_H_

// JSON as the Go side reads and writes it. Writing: byte-for-byte as the Go
// encoder writes generic values: object keys sorted, "<", ">" and "&" (and
// U+2028/U+2029) escaped, numbers in Go's shortest form. Texts that other
// tools compare (the last-applied annotation, patches) must read the same
// whichever side wrote them. Reading: text from outside the process
// (control plane, API server, files), bounded in depth.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace platform::kube {

// Never fails: each byte of a string that starts no well-formed UTF-8
// sequence is written as U+FFFD, as Go writes it.
std::string GoJSON(const nlohmann::json& value);

// The deepest nesting of arrays and objects read from outside. Copying,
// comparing, encoding and converting a value recurse once per level (about
// 1.7 KB of stack per level in a sanitizer build, 0.2 KB in a release one),
// so this stays well inside the default 8 MiB thread stack (no thread here
// asks for less); the API server takes objects ten times as deep, which
// would not fit. Such an object of a watch or a listing is skipped alone,
// named by its identity (object_identity.h).
inline constexpr int kMaxJSONDepth = 1000;

// Parses JSON text from outside the process (ReadJSON). Text nested deeper
// than kMaxJSONDepth fails as the level past the bound opens, so no deeper
// value is built ("JSON nested deeper than 1000 levels"). An escape of an
// unpaired UTF-16 surrogate ("\ud800") reads as U+FFFD, as Go's decoder
// reads it. Errors name a byte offset, never the text (which may hold
// secrets); empty text is "unexpected end of JSON input".
Result<nlohmann::json> ParseJSON(std::string_view text);

// Where the next '"' or '\\' of `text` from `from` is (text.size(): none):
// how the scanners of JSON text skip the body of a string at once.
size_t NextQuoteOrBackslash(std::string_view text, size_t from);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_GOJSON_H_
