// The Go-compatible JSON reader and writer of outside text, last-applied
// annotations and patches: any value (from JSON text, or from CBOR for
// texts that are not UTF-8 and numbers JSON cannot write) gives valid JSON,
// and a value read from JSON text reads back equal. The reader reads what
// the JSON library reads, to the type of each number, and refuses what it
// refuses at the same offset, but for nesting beyond the bound. The scan
// of an object's identity takes every object the reader or the library
// takes, however deep, and reads its fields as the reader does.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "fuzz/input.h"
#include "platform/kube/gojson.h"
#include "platform/kube/object_identity.h"
#include "platform/kube/testing/typed_json.h"

using nlohmann::json;
using platform::kube::testing::TypedJSON;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i], or -1.
int Hex4(const std::string& s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int d = HexValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// `text` with each escape of an unpaired surrogate (which the library
// refuses, and Go reads as U+FFFD) written "\ufffd": the text the library
// must read as ParseJSON reads `text`. Up to the first fault both see the
// same strings, so the offsets stay comparable.
std::string WithoutUnpairedSurrogates(std::string text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string || c == '"') {
      in_string = in_string ? false : c == '"';
      continue;
    }
    if (c != '\\' || i + 1 == text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;
      continue;
    }
    const int u = Hex4(text, i + 2);
    if (u < 0xD800 || u > 0xDFFF) {
      i += u < 0 ? 1 : 5;
      continue;
    }
    if (u <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const int low = Hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    text.replace(i + 2, 4, "fffd");
    i += 5;
  }
  return text;
}

// The string at `path` of `v`, as the identity scan keeps it.
std::string IdentityField(const json& v, std::initializer_list<const char*> path) {
  const json* at = &v;
  for (const char* key : path) {
    if (!at->is_object()) return "";
    auto it = at->find(key);
    if (it == at->end()) return "";
    at = &*it;
  }
  if (!at->is_string()) return "";
  const auto& s = at->get_ref<const std::string&>();
  return s.size() > platform::kube::kMaxIdentityField ? "" : s;
}

// `text`, an object that the reader read as `read` (or, when null, that
// the library takes past the reader's depth bound): the scan takes it, and
// the fields it reads are the reader's.
void CheckIdentity(const std::string& text, const json* read) {
  auto id = platform::kube::ScanObjectIdentity(text);
  if (!id.ok()) fuzz::Fail("an object refused by the identity scan: " + id.status().message());
  if (read == nullptr) return;
  const std::string want[] = {IdentityField(*read, {"apiVersion"}),
                              IdentityField(*read, {"kind"}),
                              IdentityField(*read, {"metadata", "namespace"}),
                              IdentityField(*read, {"metadata", "name"}),
                              IdentityField(*read, {"metadata", "resourceVersion"}),
                              IdentityField(*read, {"metadata", "uid"})};
  const std::string got[] = {id->api_version,      id->kind, id->ns, id->name,
                             id->resource_version, id->uid};
  for (size_t i = 0; i < 6; ++i) {
    if (want[i] != got[i]) fuzz::Fail("identity field " + std::to_string(i) + " read differently");
  }
}

}  // namespace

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
    if (text.empty()) return 0;
    auto read = platform::kube::ParseJSON(text);
    // Nesting beyond the bound fails as it opens (the library checks no
    // depth): nothing to compare but the identity scan of an object the
    // library takes (its check holds no recursion).
    if (!read.ok() && read.status().message().rfind("JSON nested deeper", 0) == 0) {
      const std::string plain = WithoutUnpairedSurrogates(text);
      const size_t first = plain.find_first_not_of(" \t\r\n");
      if (first != std::string::npos && plain[first] == '{' && json::accept(plain)) {
        CheckIdentity(text, nullptr);
      }
      return 0;
    }
    std::string refused;  // the library's error as ParseJSON words it
    json want;
    try {
      want = json::parse(WithoutUnpairedSurrogates(text));
    } catch (const json::parse_error& e) {
      refused = "invalid JSON at byte " + std::to_string(e.byte);
    } catch (const json::exception&) {
      refused = "invalid JSON: number out of range";
    }
    if (!refused.empty()) {
      if (read.ok()) fuzz::Fail("text the library refuses is read: " + text);
      if (read.status().message() != refused) {
        fuzz::Fail("refused as \"" + read.status().message() + "\", the library: " + refused);
      }
      return 0;
    }
    if (!read.ok()) fuzz::Fail("text the library reads is refused: " + read.status().message());
    if (TypedJSON(want) != TypedJSON(*read)) fuzz::Fail("read differently: " + text);
    if (read->is_object()) CheckIdentity(text, &*read);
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
