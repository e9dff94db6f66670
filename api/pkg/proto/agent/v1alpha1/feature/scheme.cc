#include "api/pkg/proto/agent/v1alpha1/feature/scheme.h"

#include "api-machinery/pkg/resource/scheme.h"
#include "api/pkg/proto/agent/v1alpha1/feature/object.h"

namespace api::pkg::proto::agent::v1alpha1::feature {

const std::vector<platform::manager::SchemeFunc>& SchemeBuilder() {
  static const std::vector<platform::manager::SchemeFunc> kFuncs = {
      api_machinery::pkg::resource::AddKnownTypes<Feature, FeatureTraits>};
  return kFuncs;
}

platform::Status AddToScheme(platform::manager::Scheme& scheme) {
  return platform::manager::ApplySchemeFuncs(SchemeBuilder(), scheme);
}

}  // namespace api::pkg::proto::agent::v1alpha1::feature
