#ifndef API_PKG_PROTO_AGENT_V1ALPHA1_FEATURE_OBJECT_H_
#define API_PKG_PROTO_AGENT_V1ALPHA1_FEATURE_OBJECT_H_

// Resource identifier, self reference and object view of the Feature message.

#include <string_view>

#include "api-machinery/pkg/resource/resource_object.h"
#include "pb/agent/v1alpha1/feature/feature.pb.h"

namespace api::pkg::proto::agent::v1alpha1::feature {

using ::qalm::agent::v1alpha1::feature::Feature;

struct FeatureTraits {
  static constexpr std::string_view kGroup = "qalm.agent.v1alpha1.feature";
  static constexpr std::string_view kKind = "Feature";
  static api_machinery::pkg::rid::RID RID(const Feature& msg);
};

// The object view of a Feature.
using FeatureObject = api_machinery::pkg::resource::ResourceObject<Feature, FeatureTraits>;

// The resource identifier; an absent message or full name gives empty parts.
inline api_machinery::pkg::rid::RID RID(const Feature* msg) {
  return FeatureTraits::RID(msg != nullptr ? *msg : Feature::default_instance());
}

// The identifier and the metadata's UID.
inline qalm::machinery::v1alpha1::object::Reference SelfReference(const Feature* msg) {
  qalm::machinery::v1alpha1::object::Reference ref;
  ref.set_rid(RID(msg).str());
  if (msg != nullptr) ref.set_uid(msg->meta().uid());
  return ref;
}

}  // namespace api::pkg::proto::agent::v1alpha1::feature

#endif  // API_PKG_PROTO_AGENT_V1ALPHA1_FEATURE_OBJECT_H_
