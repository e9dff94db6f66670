// The three-way merge patch of client-side apply over the last applied,
// desired and live objects: any texts give a patch or an error, and the
// two-way patch turns its source into its target.
#include <nlohmann/json.hpp>

#include "fuzz/input.h"
#include "platform/kube/gojson.h"
#include "platform/kube/merge_patch.h"

using nlohmann::json;

namespace {

bool HasNull(const json& v) {
  if (v.is_null()) return true;
  if (v.is_object() || v.is_array()) {
    for (const auto& e : v) {
      if (HasNull(e)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::Parts(data, size, 3);
  auto patch = platform::kube::CreateThreeWayMergePatch(
      parts[0], parts[1], parts[2],
      {platform::kube::RequireKeyUnchanged("kind"),
       platform::kube::RequireMetadataKeyUnchanged("name")});
  if (patch.ok()) {
    auto live = platform::kube::ParseJSON(parts[2]);
    if (live.ok() && live->is_object()) (void)platform::kube::ApplyMergePatch(*live, *patch);
  }
  // Texts read as the apply engine reads its inputs, bounded in depth.
  auto parsed_from = platform::kube::ParseJSON(parts[0]);
  auto parsed_to = platform::kube::ParseJSON(parts[1]);
  if (!parsed_from.ok() || !parsed_to.ok()) return 0;
  const json& from = *parsed_from;
  const json& to = *parsed_to;
  if (!from.is_object() || !to.is_object()) return 0;
  const json two_way = platform::kube::CreateMergePatch(from, to);
  const json applied = platform::kube::ApplyMergePatch(from, two_way);
  // A merge patch cannot set a null, so only null-free targets come back whole.
  if (!HasNull(to) && applied != to) {
    fuzz::Fail("two-way patch " + two_way.dump() + " gives " + applied.dump());
  }
  return 0;
}
