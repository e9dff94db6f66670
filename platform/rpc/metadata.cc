/*
 * Stores outgoing metadata in a context as one immutable value, reads it back as a copy, and
 * checks it against the header rules before a call uses it. Setting it does not check it; that is
 * left to ValidateMetadata's caller.
 */
#include "platform/rpc/metadata.h"

#include <memory>
#include <string_view>

#include "platform/strings/strings.h"

namespace platform::rpc {
namespace {
// Its address is the key, so the value does not matter.
const char kMetadataKey = 0;
}  // namespace

Context WithOutgoingMetadata(const Context& parent, Metadata md) {
  return parent.WithValue(&kMetadataKey, std::make_shared<const Metadata>(std::move(md)));
}

Metadata OutgoingMetadata(const Context& ctx) {
  auto md = ctx.ValueAs<Metadata>(&kMetadataKey);
  return md ? *md : Metadata{};
}

Status ValidateMetadata(const Metadata& md) {
  for (const auto& [key, value] : md) {
    if (key.empty()) return Status::Error("invalid call metadata: empty key");
    for (char raw : key) {
      const auto c = static_cast<unsigned char>(raw);
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
      if (!ok) return Status::Error("invalid call metadata: key is not a valid header name");
    }
    // The size must exceed 4, so a key that is just "-bin" is not binary and its value is still
    // checked.
    const bool binary = key.size() > 4 && platform::strings::EqualFold(
                                              std::string_view(key).substr(key.size() - 4), "-bin");
    if (binary) continue;
    for (char raw : value) {
      const auto c = static_cast<unsigned char>(raw);
      if (c < 0x20 || c > 0x7e) {
        return Status::Error("invalid call metadata: the value of \"" + key +
                             "\" holds a byte that is not allowed in a header");
      }
    }
  }
  return {};
}

}  // namespace platform::rpc
