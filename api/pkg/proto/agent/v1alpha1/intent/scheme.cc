/*
 * Registers the Intent object view in a type scheme, with AddToScheme applying the functions that
 * SchemeBuilder lists.
 */
#include "api/pkg/proto/agent/v1alpha1/intent/scheme.h"

#include "api-machinery/pkg/resource/scheme.h"
#include "api/pkg/proto/agent/v1alpha1/intent/object.h"

namespace api::pkg::proto::agent::v1alpha1::intent {

const std::vector<platform::manager::SchemeFunc>& SchemeBuilder() {
  // A function-local static is built on first use, and the returned reference stays valid
  // afterwards.
  static const std::vector<platform::manager::SchemeFunc> kFuncs = {
      api_machinery::pkg::resource::AddKnownTypes<Intent, IntentTraits>};
  return kFuncs;
}

platform::Status AddToScheme(platform::manager::Scheme& scheme) {
  return platform::manager::ApplySchemeFuncs(SchemeBuilder(), scheme);
}

}  // namespace api::pkg::proto::agent::v1alpha1::intent
