#ifndef PLATFORM_TEMPLATE_EXEC_H_
#define PLATFORM_TEMPLATE_EXEC_H_

// Runs a parsed template over a value and writes its output. Errors read
// "template: NAME:LINE:COL: executing \"NAME\" at <NODE>: …".

#include <string>

#include "platform/status/status.h"
#include "platform/template/limits.h"
#include "platform/template/node.h"
#include "platform/template/value.h"

namespace platform::template_::internal_ {

// Executes the template `name` of `set` with `data` as dot and "$".
Result<std::string> Execute(const TreeSet& set, const std::string& name, const Value& data,
                            const Limits& limits);

}  // namespace platform::template_::internal_

#endif  // PLATFORM_TEMPLATE_EXEC_H_
