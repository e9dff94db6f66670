/*
 * Supplies the list of registration functions, which holds one for the Version kind, and applies
 * it to a scheme. AddToScheme goes through SchemeBuilder, so both cover the same kinds.
 */
#include "api/pkg/proto/user/v1alpha1/policy/template/version/scheme.h"

#include "api-machinery/pkg/resource/scheme.h"
#include "api/pkg/proto/user/v1alpha1/policy/template/version/object.h"

namespace api::pkg::proto::user::v1alpha1::policy::template_::version {

const std::vector<platform::manager::SchemeFunc>& SchemeBuilder() {
  return api_machinery::pkg::resource::OneKindSchemeBuilder<Version, VersionTraits>();
}

platform::Status AddToScheme(platform::manager::Scheme& scheme) {
  return platform::manager::ApplySchemeFuncs(SchemeBuilder(), scheme);
}

}  // namespace api::pkg::proto::user::v1alpha1::policy::template_::version
