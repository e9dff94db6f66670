/*
 * Defines the group version of the cluster resources and registers their C++ types under it.
 * AddToScheme returns the first failure at once, so the meta kinds are added only after all three
 * type pairs have succeeded. SchemeBuilder hands out the same function as an object.
 */
#include "extensions/pkg/apis/clusters/v1alpha1/register.h"

#include "extensions/pkg/apis/clusters/v1alpha1/types.h"
#include "platform/deployment/deployment.h"

namespace extensions::pkg::apis::clusters::v1alpha1 {

const platform::kube::GroupVersion& SchemeGroupVersion() {
  // Built on the first call and shared by later ones, so callers may keep the returned reference.
  static const platform::kube::GroupVersion gv{
      "clusters." + std::string(platform::deployment::kProductAPIDomain), "v1alpha1"};
  return gv;
}

platform::kube::GroupVersionKind Kind(const std::string& kind) {
  return {SchemeGroupVersion().group, SchemeGroupVersion().version, kind};
}

platform::Status AddToScheme(platform::manager::Scheme& scheme) {
  const auto& gv = SchemeGroupVersion();
  if (auto s = scheme.AddKnownTypePair<Agent, AgentList>(gv, "Agent"); !s.ok()) return s;
  if (auto s = scheme.AddKnownTypePair<Extension, ExtensionList>(gv, "Extension"); !s.ok()) {
    return s;
  }
  if (auto s = scheme.AddKnownTypePair<ExtensionResourceOwner, ExtensionResourceOwnerList>(
          gv, "ExtensionResourceOwner");
      !s.ok()) {
    return s;
  }
  scheme.AddMetaKinds(gv);
  return platform::Status();
}

const platform::manager::SchemeFunc& SchemeBuilder() {
  static const platform::manager::SchemeFunc f = AddToScheme;
  return f;
}

}  // namespace extensions::pkg::apis::clusters::v1alpha1
