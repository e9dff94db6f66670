#ifndef INTENTS_PKG_APIS_INTENTS_V1ALPHA1_REGISTER_H_
#define INTENTS_PKG_APIS_INTENTS_V1ALPHA1_REGISTER_H_

// The intents API group's registration in a type scheme.

#include <string>
#include <vector>

#include "platform/kube/gvk.h"
#include "platform/manager/scheme.h"

namespace intents::pkg::apis::intents::v1alpha1 {

// "intents." + the product API domain, version "v1alpha1".
const platform::kube::GroupVersion& SchemeGroupVersion();
// The kind `kind` of the group version.
platform::kube::GroupVersionKind Kind(const std::string& kind);
// The 32 kind names, in order of registration.
const std::vector<std::string>& KindNames();
// Adds every kind and its list kind, then the meta kinds of the group version.
platform::Status AddToScheme(platform::manager::Scheme& scheme);
const platform::manager::SchemeFunc& SchemeBuilder();

}  // namespace intents::pkg::apis::intents::v1alpha1

#endif  // INTENTS_PKG_APIS_INTENTS_V1ALPHA1_REGISTER_H_
