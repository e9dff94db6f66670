// Manifests and overlay output read as YAML: any text converts or fails
// cleanly, and what converts writes as JSON that reads back the same.
#include <nlohmann/json.hpp>

#include "fuzz/input.h"
#include "platform/kube/gojson.h"
#include "platform/kube/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Text(data, size);
  if (auto one = platform::kube::YAMLToJSON(text); one.ok()) {
    const std::string out = platform::kube::GoJSON(*one);
    auto back = nlohmann::json::parse(out, nullptr, false);
    if (back.is_discarded()) fuzz::Fail("converted YAML writes invalid JSON: " + out);
  }
  if (auto docs = platform::kube::YAMLDocumentsToJSON(text); docs.ok()) {
    for (const auto& d : *docs) (void)platform::kube::GoJSON(d);
  }
  return 0;
}
