#ifndef PLATFORM_TEMPLATE_PARSER_H_
#define PLATFORM_TEMPLATE_PARSER_H_

// Builds the parse trees of one template text: the main template and every
// {{define}} and {{block}} in it. Function names are checked here, so a
// template that calls an unknown function never runs.

#include <functional>
#include <string>
#include <string_view>

#include "platform/status/status.h"
#include "platform/template/limits.h"
#include "platform/template/node.h"

namespace platform::template_::internal_ {

// Parses `text` as the template `name` into `set` (which may already hold
// templates of earlier parses). `has_function` tells whether a name is
// callable; `limits` bound the nesting of control structures and
// parentheses and the number of nodes. Errors read "template: NAME:LINE: …".
Status Parse(std::string_view name, std::string_view text,
             const std::function<bool(std::string_view)>& has_function, const Limits& limits,
             TreeSet& set);

// Go's unquoting of a "…" or `…` literal; false when malformed.
bool Unquote(std::string_view literal, std::string& out);

}  // namespace platform::template_::internal_

#endif  // PLATFORM_TEMPLATE_PARSER_H_
