#ifndef PLATFORM_HTTPRULE_TEMPLATE_H_
#define PLATFORM_HTTPRULE_TEMPLATE_H_

// Derivation of a pattern definition from an HTTP binding's path template
// ("/v1alpha1/clusters/{full_name.name}"):
//   - the text after the leading "/" is cut at each "/" into segments, each a
//     literal, a "*" wildcard or a field path in braces;
//   - when the last segment is a literal holding a colon, the text after its
//     last colon is the verb ("clusters:apply" gives "clusters" and "apply");
//     a colon in any other segment belongs to its literal;
//   - a literal adds (2, pool index), a wildcard (1, 0) and a variable
//     (1, 0) (4, 1) (5, pool index of its field path);
//   - the pool lists literals and field paths in order of first appearance;
//   - version 1, final-colon option off.

#include <string_view>

#include "platform/httprule/pattern.h"
#include "platform/status/status.h"

namespace platform::httprule {

// The definition of `route`, or an error for a malformed template.
Result<PatternDef> DeriveFromTemplate(std::string_view route);

}  // namespace platform::httprule

#endif  // PLATFORM_HTTPRULE_TEMPLATE_H_
