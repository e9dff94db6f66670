#ifndef API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_OBJECT_H_
#define API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_OBJECT_H_

// Resource identifier, self reference and object view of the Intent message.

#include <string_view>

#include "api-machinery/pkg/resource/resource_object.h"
#include "pb/agent/v1alpha1/intent/intent.pb.h"

namespace api::pkg::proto::agent::v1alpha1::intent {

using ::qalm::agent::v1alpha1::intent::Intent;

struct IntentTraits {
  static constexpr std::string_view kGroup = "qalm.agent.v1alpha1.intent";
  static constexpr std::string_view kKind = "Intent";
  static api_machinery::pkg::rid::RID RID(const Intent& msg);
};

// The object view of a Intent.
using IntentObject = api_machinery::pkg::resource::ResourceObject<Intent, IntentTraits>;

// The resource identifier; an absent message or full name gives empty parts.
inline api_machinery::pkg::rid::RID RID(const Intent* msg) {
  return IntentTraits::RID(msg != nullptr ? *msg : Intent::default_instance());
}

// The identifier and the metadata's UID.
inline qalm::machinery::v1alpha1::object::Reference SelfReference(const Intent* msg) {
  qalm::machinery::v1alpha1::object::Reference ref;
  ref.set_rid(RID(msg).str());
  if (msg != nullptr) ref.set_uid(msg->meta().uid());
  return ref;
}

}  // namespace api::pkg::proto::agent::v1alpha1::intent

#endif  // API_PKG_PROTO_AGENT_V1ALPHA1_INTENT_OBJECT_H_
