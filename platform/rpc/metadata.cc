#include "platform/rpc/metadata.h"

#include <memory>

namespace platform::rpc {
namespace {
const char kMetadataKey = 0;
}  // namespace

Context WithOutgoingMetadata(const Context& parent, Metadata md) {
  return parent.WithValue(&kMetadataKey, std::make_shared<const Metadata>(std::move(md)));
}

Metadata OutgoingMetadata(const Context& ctx) {
  auto md = ctx.ValueAs<Metadata>(&kMetadataKey);
  return md ? *md : Metadata{};
}

}  // namespace platform::rpc
