/*
 * Makes the health kinds known to a scheme under one shared group version. AddToScheme is the full
 * entry point: it registers the clusters group, then calls AddHealthToScheme, and the first
 * failing step ends the chain.
 */
#include "agent/pkg/cluster-health-extension/apis/v1alpha1/register.h"

#include <string>

#include "agent/pkg/cluster-health-extension/apis/v1alpha1/types.h"
#include "platform/deployment/deployment.h"
#include "extensions/pkg/apis/clusters/v1alpha1/register.h"

namespace agent::pkg::cluster_health_extension::apis::v1alpha1 {

const platform::kube::GroupVersion& SchemeGroupVersion() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid and no other static's initialization order matters.
  static const platform::kube::GroupVersion gv{
      "health." + std::string(platform::deployment::kProductAPIDomain), "v1alpha1"};
  return gv;
}

platform::Status AddHealthToScheme(platform::manager::Scheme& scheme) {
  const auto& gv = SchemeGroupVersion();
  platform::Status s;
  // Each kind is paired with its list type under the kind's name. A failure returns at once, so
  // later kinds are not attempted.
  if (s = scheme.AddKnownTypePair<AggregatedNode, AggregatedNodeList>(gv, "AggregatedNode");
      !s.ok())
    return s;
  if (s = scheme.AddKnownTypePair<AggregatedComponentStatus, AggregatedComponentStatusList>(
          gv, "AggregatedComponentStatus");
      !s.ok())
    return s;
  if (s = scheme.AddKnownTypePair<AggregatedCluster, AggregatedClusterList>(gv,
                                                                            "AggregatedCluster");
      !s.ok())
    return s;
  if (s = scheme.AddKnownTypePair<AggregatedNamespace, AggregatedNamespaceList>(
          gv, "AggregatedNamespace");
      !s.ok())
    return s;
  if (s = scheme.AddKnownTypePair<AggregatedWorkload, AggregatedWorkloadList>(gv,
                                                                              "AggregatedWorkload");
      !s.ok())
    return s;
  // Reached only once all five pairs are registered.
  scheme.AddMetaKinds(gv);
  return {};
}

platform::Status AddToScheme(platform::manager::Scheme& scheme) {
  // If this fails, no health kind is added.
  if (auto s = extensions::pkg::apis::clusters::v1alpha1::AddToScheme(scheme); !s.ok()) return s;
  return AddHealthToScheme(scheme);
}

}  // namespace agent::pkg::cluster_health_extension::apis::v1alpha1
