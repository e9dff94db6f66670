/*
 * Registers the Namespace kind with a manager's scheme: SchemeBuilder supplies the list of
 * registration functions, here a single one, and AddToScheme applies that list to the caller's
 * scheme and returns the resulting status.
 */
#include "api/pkg/proto/user/v1alpha1/cluster/namespace/scheme.h"

#include "api-machinery/pkg/resource/scheme.h"
#include "api/pkg/proto/user/v1alpha1/cluster/namespace/object.h"

namespace api::pkg::proto::user::v1alpha1::cluster::namespace_ {

const std::vector<platform::manager::SchemeFunc>& SchemeBuilder() {
  return api_machinery::pkg::resource::OneKindSchemeBuilder<Namespace, NamespaceTraits>();
}

platform::Status AddToScheme(platform::manager::Scheme& scheme) {
  return platform::manager::ApplySchemeFuncs(SchemeBuilder(), scheme);
}

}  // namespace api::pkg::proto::user::v1alpha1::cluster::namespace_
