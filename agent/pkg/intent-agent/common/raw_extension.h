#ifndef AGENT_PKG_INTENT_AGENT_COMMON_RAW_EXTENSION_H_
#define AGENT_PKG_INTENT_AGENT_COMMON_RAW_EXTENSION_H_

// Status bodies for the control plane: values as raw JSON extensions, in the
// bytes the control plane's other writers produce for the same value.

#include <nlohmann/json.hpp>
#include <optional>

#include "pb/k8s/runtime/generated.pb.h"
#include "platform/kube/unstructured.h"
#include "platform/status/status.h"

namespace agent::pkg::intent_agent::common {

using RawExtension = ::k8s::io::apimachinery::pkg::runtime::RawExtension;

// Nothing for null; otherwise the compact JSON of `value` (object keys
// sorted, as Go writes it) as a raw extension; never an error.
platform::Result<std::optional<RawExtension>> ConvertToRawExtension(const nlohmann::json& value);

// The object's "status": nothing when it is absent or null; the raw
// extension of it when it is an object; "status is not a map <ns>.<name>"
// for anything else.
platform::Result<std::optional<RawExtension>> ConvertStatusToRawExtension(
    const platform::kube::Unstructured& obj);

}  // namespace agent::pkg::intent_agent::common

#endif  // AGENT_PKG_INTENT_AGENT_COMMON_RAW_EXTENSION_H_
