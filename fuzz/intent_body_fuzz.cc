// Intent bodies of every kind of the intents group, as the control plane
// sends them: any JSON decodes into its typed object or fails, the typed
// object's JSON decodes to the same JSON again, and a managed Secret's
// overlay (the second part, a template) renders over its Secret or fails.
#include <nlohmann/json.hpp>

#include "agent/pkg/intent-agent/controllers/managedsecret_overlay.h"
#include "fuzz/input.h"
#include "intents/pkg/apis/intents/v1alpha1/register.h"
#include "intents/pkg/apis/intents/v1alpha1/types.h"
#include "platform/kube/base64.h"
#include "platform/kube/gojson.h"
#include "platform/kube/unstructured.h"
#include "platform/manager/typed_object.h"

namespace v1alpha1 = intents::pkg::apis::intents::v1alpha1;
using nlohmann::json;

namespace {

const platform::manager::Scheme& IntentScheme() {
  static const auto* scheme = [] {
    auto* s = new platform::manager::Scheme();
    if (!v1alpha1::AddToScheme(*s).ok()) fuzz::Fail("scheme");
    return s;
  }();
  return *scheme;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the kind; then the body and an overlay.
  if (size == 0) return 0;
  const auto& kinds = v1alpha1::KindNames();
  const std::string& kind = kinds[data[0] % kinds.size()];
  const auto parts = fuzz::Parts(data + 1, size - 1, 2);
  // Read as the controllers read it: bounded in depth, so that the copies
  // and comparisons below cannot run out of stack.
  auto parsed = platform::kube::ParseJSON(parts[0]);
  if (!parsed.ok()) return 0;
  const json body = std::move(*parsed);

  auto obj = IntentScheme().New(v1alpha1::Kind(kind));
  auto* codec = dynamic_cast<platform::manager::JSONCodec*>(obj.get());
  if (codec == nullptr) fuzz::Fail("kind " + kind + " is not typed");
  if (!codec->FromJSON(body).ok()) return 0;
  const json once = codec->ToJSON();
  auto again = IntentScheme().New(v1alpha1::Kind(kind));
  auto* codec2 = dynamic_cast<platform::manager::JSONCodec*>(again.get());
  if (platform::Status s = codec2->FromJSON(once); !s.ok()) {
    fuzz::Fail(kind + " does not decode its own JSON " + once.dump() + ": " + s.message());
  }
  if (codec2->ToJSON() != once) fuzz::Fail(kind + " JSON is not stable: " + once.dump());

  if (kind == "ManagedSecret") {
    const auto& ms = static_cast<const v1alpha1::ManagedSecret&>(*codec);
    platform::kube::Unstructured secret(ms.spec.secret.is_object() ? ms.spec.secret
                                                                   : json::object());
    (void)agent::pkg::intent_agent::controllers::ApplySecretOverlay(
        platform::kube::Base64Encode(parts[1]), &secret);
  }
  return 0;
}
