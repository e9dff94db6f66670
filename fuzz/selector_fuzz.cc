// Label and field selectors of list options: any text parses or fails
// cleanly; a parsed label selector's text parses to the same selector, and
// matching never fails on any label set.
#include <nlohmann/json.hpp>

#include "fuzz/input.h"
#include "platform/kube/selector.h"

using platform::kube::FieldSelector;
using platform::kube::LabelSelector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector, then label keys and values in turn.
  const auto parts = fuzz::Parts(data, size, 5);
  platform::kube::StringMap labels{{parts[1], parts[2]}, {parts[3], parts[4]}};
  (void)platform::kube::ValidateLabelKey(parts[1]);
  (void)platform::kube::ValidateLabelValue(parts[2]);
  if (auto s = LabelSelector::Parse(parts[0]); s.ok()) {
    const std::string text = s->String();
    auto again = LabelSelector::Parse(text);
    if (!again.ok()) fuzz::Fail("selector text does not parse: " + text);
    if (again->String() != text) fuzz::Fail("selector text is not stable: " + text);
    if (again->Matches(labels) != s->Matches(labels)) fuzz::Fail("reparsed selector differs");
  }
  if (auto f = FieldSelector::Parse(parts[0]); f.ok()) {
    nlohmann::json obj = {{"metadata", {{"name", parts[2]}, {"namespace", parts[4]}}}};
    (void)f->Matches(obj);
  }
  return 0;
}
