#ifndef PLATFORM_TEMPLATE_JSON_H_
#define PLATFORM_TEMPLATE_JSON_H_

// JSON text of template values as Go's encoder writes it: keys sorted,
// "<", ">", "&" escaped unless raw, floats in the encoder's shortest form.

#include <string>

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

}  // namespace platform::template_::internal_

#endif  // PLATFORM_TEMPLATE_JSON_H_
