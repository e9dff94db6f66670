#include "api/pkg/proto/user/v1alpha1/cluster/scheme.h"

#include "api-machinery/pkg/resource/scheme.h"
#include "api/pkg/proto/user/v1alpha1/cluster/object.h"

namespace api::pkg::proto::user::v1alpha1::cluster {

const std::vector<platform::manager::SchemeFunc>& SchemeBuilder() {
  return api_machinery::pkg::resource::OneKindSchemeBuilder<Cluster, ClusterTraits>();
}

platform::Status AddToScheme(platform::manager::Scheme& scheme) {
  return platform::manager::ApplySchemeFuncs(SchemeBuilder(), scheme);
}

}  // namespace api::pkg::proto::user::v1alpha1::cluster
