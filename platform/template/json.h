#ifndef PLATFORM_TEMPLATE_JSON_H_
#define PLATFORM_TEMPLATE_JSON_H_

// JSON text of template values as Go's encoder writes it: keys sorted,
// "<", ">", "&" escaped unless raw, floats in the encoder's shortest form;
// and JSON text read into values as Go's decoder reads it into an
// interface {}.

#include <string>
#include <string_view>

#include "platform/template/funcs.h"
#include "platform/template/value.h"

namespace platform::template_::internal_ {

struct JSONOptions {
  bool escape_html = true;
  // Two-space indentation when set.
  bool pretty = false;
};

// False (with `error` set) for values JSON cannot hold, such as NaN, or when
// the text would pass `max_bytes`.
bool EncodeJSON(const Value& v, const JSONOptions& opts, size_t max_bytes, std::string& out,
                std::string& error);

// Nesting deeper than this is a syntax error, as in Go's decoder. The value
// is read without recursion, and the functions that walk values stop at
// their own, smaller depth.
constexpr size_t kMaxJSONDepth = 10000;

// What DecodeJSON read: the value, and the first error. A syntax error
// leaves the value nil; a number out of the range of float64 reads as nil
// and is reported while the rest is read.
struct Decoded {
  Value value = Value::Nil();
  Status error;
};

// Reads `in` as Go's decoder reads JSON into an interface {}: every number
// a float64, objects maps, invalid UTF-8 and unpaired surrogate escapes as
// U+FFFD, the last of repeated keys kept; errors read as Go's ("invalid
// character 'x' looking for beginning of value", "unexpected end of JSON
// input"). The lists and maps built count against `c`'s limits; going over
// them is an error of the call, not of the text.
Result<Decoded> DecodeJSON(std::string_view in, Call& c);

}  // namespace platform::template_::internal_

#endif  // PLATFORM_TEMPLATE_JSON_H_
