/*
 * Registers the Feature object view in a type scheme. AddToScheme applies the functions that
 * SchemeBuilder lists, and the shared one-kind builder derives that list from FeatureTraits.
 */
#include "api/pkg/proto/agent/v1alpha1/feature/scheme.h"

#include "api-machinery/pkg/resource/scheme.h"
#include "api/pkg/proto/agent/v1alpha1/feature/object.h"

namespace api::pkg::proto::agent::v1alpha1::feature {

const std::vector<platform::manager::SchemeFunc>& SchemeBuilder() {
  return api_machinery::pkg::resource::OneKindSchemeBuilder<Feature, FeatureTraits>();
}

platform::Status AddToScheme(platform::manager::Scheme& scheme) {
  return platform::manager::ApplySchemeFuncs(SchemeBuilder(), scheme);
}

}  // namespace api::pkg::proto::agent::v1alpha1::feature
