#ifndef PLATFORM_KUBE_GOJSON_H_
#define PLATFORM_KUBE_GOJSON_H_

// JSON text byte-for-byte as the Go encoder writes it for generic values:
// object keys sorted, "<", ">" and "&" (and U+2028/U+2029) escaped, numbers
// in Go's shortest form. Texts that other tools compare (the last-applied
// annotation, patches) must read the same whichever side wrote them.

#include <nlohmann/json.hpp>
#include <string>

namespace platform::kube {

std::string GoJSON(const nlohmann::json& value);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_GOJSON_H_
