#ifndef PLATFORM_KUBE_YAML_H_
#define PLATFORM_KUBE_YAML_H_

// YAML to JSON the way Kubernetes tooling reads manifests: YAML 1.1 plain
// scalars (yes/no/on/off/y/n are booleans, 0x, 0o, 0b and leading-zero octal
// are integers, "~" is null; numbers beyond 64 bits or a double's range stay
// text where Kubernetes keeps them text), quoted scalars always strings,
// merge keys ("<<: *base", "<<: [*a, *b]") applied in document order,
// non-string keys turned into their text.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/status/status.h"

namespace platform::kube {

// One document (an empty input is null).
Result<nlohmann::json> YAMLToJSON(const std::string& yaml);
// Every document of a stream, empty documents left out.
Result<std::vector<nlohmann::json>> YAMLDocumentsToJSON(const std::string& yaml);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_YAML_H_
