// The Go-compatible JSON reader and writer of outside text, last-applied
// annotations and patches: any value (from JSON text, or from CBOR for
// texts that are not UTF-8 and numbers JSON cannot write) gives valid JSON,
// and a value read from JSON text reads back equal. The reader refuses only
// what the JSON library refuses, and nesting beyond the bound.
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
  if (from_text) {
    const std::string text = fuzz::Text(data + 1, size - 1);
    auto read = platform::kube::ParseJSON(text);
    // Text the library reads is read the same, unless nested beyond the
    // bound (the library checks no depth); unpaired surrogates, which the
    // library refuses, are read as U+FFFD.
    const bool too_deep = !read.ok() && read.status().message().rfind("JSON nested deeper", 0) == 0;
    if (!read.ok() && !too_deep && json::accept(text)) {
      fuzz::Fail("text the library reads is refused: " + read.status().message());
    }
    if (!read.ok()) return 0;
    if (json::accept(text) && json::parse(text) != *read) fuzz::Fail("read differently: " + text);
    v = std::move(*read);
  } else {
    try {
      // The CBOR reader throws on a few sizes even when told not to; it only
      // makes values here.
      v = json::from_cbor(data + 1, data + size, true, false);
    } catch (const json::exception&) {
      return 0;
    }
    if (v.is_discarded()) return 0;
  }
  const std::string out = platform::kube::GoJSON(v);
  auto back = platform::kube::ParseJSON(out);
  if (!back.ok()) fuzz::Fail("invalid JSON written: " + out);
  if (from_text && *back != v) fuzz::Fail("JSON reads back different: " + out);
  return 0;
}
