#include "agent/pkg/intent-agent/common/raw_extension.h"

#include "platform/kube/gojson.h"

namespace agent::pkg::intent_agent::common {

platform::Result<std::optional<RawExtension>> ConvertToRawExtension(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<RawExtension>();
  RawExtension raw;
  raw.set_raw(platform::kube::GoJSON(value));
  return std::optional<RawExtension>(std::move(raw));
}

platform::Result<std::optional<RawExtension>> ConvertStatusToRawExtension(
    const platform::kube::Unstructured& obj) {
  const nlohmann::json* status = obj.Field({"status"});
  if (status == nullptr || status->is_null()) return std::optional<RawExtension>();
  if (!status->is_object()) {
    return platform::Status::Error("status is not a map " + obj.GetNamespace() + "." +
                                   obj.GetName());
  }
  return ConvertToRawExtension(*status);
}

}  // namespace agent::pkg::intent_agent::common
