/*
 * Builds a Feature's identifier from the prefix "f" and its name: "x" gives "rid:f:x".
 */
#include "api/pkg/proto/agent/v1alpha1/feature/object.h"

namespace api::pkg::proto::agent::v1alpha1::feature {

api_machinery::pkg::rid::RID FeatureTraits::RID(const Feature& msg) {
  return api_machinery::pkg::resource::MakeRID("f", {msg.full_name().name()});
}

}  // namespace api::pkg::proto::agent::v1alpha1::feature
