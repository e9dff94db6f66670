#ifndef EXTENSIONS_PKG_APIS_CLUSTERS_V1ALPHA1_REGISTER_H_
#define EXTENSIONS_PKG_APIS_CLUSTERS_V1ALPHA1_REGISTER_H_

// The clusters group version and the registration of its kinds.

#include <string>

#include "platform/kube/gvk.h"
#include "platform/manager/scheme.h"

namespace extensions::pkg::apis::clusters::v1alpha1 {

// "clusters." + the product API domain, version "v1alpha1".
const platform::kube::GroupVersion& SchemeGroupVersion();

// The group-version-kind of `kind` in the clusters group version.
platform::kube::GroupVersionKind Kind(const std::string& kind);

// Registers Agent, Extension and ExtensionResourceOwner with their list kinds
// (in that order) and the group version's meta kinds. Registering again is
// harmless.
platform::Status AddToScheme(platform::manager::Scheme& scheme);

// The scheme functions of this group, for callers that collect them.
const platform::manager::SchemeFunc& SchemeBuilder();

}  // namespace extensions::pkg::apis::clusters::v1alpha1

#endif  // EXTENSIONS_PKG_APIS_CLUSTERS_V1ALPHA1_REGISTER_H_
