// The Go-compatible JSON writer of last-applied annotations and patches:
// any value (from JSON text, or from CBOR for texts that are not UTF-8 and
// numbers JSON cannot write) gives valid JSON, and a value read from JSON
// text reads back equal.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "fuzz/input.h"
#include "platform/kube/gojson.h"

using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the rest is read.
  const bool from_text = data[0] & 1;
  // The CBOR reader recurses once per nesting level: a bound on the array
  // and map heads keeps it within the stack (JSON text is read without
  // recursion).
  if (!from_text && std::count_if(data + 1, data + size,
                                  [](uint8_t b) { return b >= 0x80 && b <= 0xbf; }) > 200) {
    return 0;
  }
  json v;
  try {
    // The CBOR reader throws on a few sizes even when told not to; it only
    // makes values here.
    v = from_text ? json::parse(data + 1, data + size, nullptr, false)
                  : json::from_cbor(data + 1, data + size, true, false);
  } catch (const json::exception&) {
    return 0;
  }
  if (v.is_discarded()) return 0;
  const std::string out = platform::kube::GoJSON(v);
  json back = json::parse(out, nullptr, false);
  if (back.is_discarded()) fuzz::Fail("invalid JSON written: " + out);
  if (from_text && back != v) fuzz::Fail("JSON reads back different: " + out);
  return 0;
}
