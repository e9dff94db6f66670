#include "agent/pkg/updater-agent/controller/constants/constants.h"

#include <string>

#include "platform/deployment/deployment.h"
#include "extensions/pkg/apis/clusters/v1alpha1/register.h"

namespace agent::pkg::updater_agent::controller::constants {

namespace clustersv1 = extensions::pkg::apis::clusters::v1alpha1;

const platform::kube::GroupVersionResource& AgentGVR() {
  static const platform::kube::GroupVersionResource gvr{
      clustersv1::SchemeGroupVersion().group, clustersv1::SchemeGroupVersion().version, "agents"};
  return gvr;
}

const platform::kube::GroupVersionKind& PackageInstallGVK() {
  static const platform::kube::GroupVersionKind gvk{
      "packaging." + std::string(platform::deployment::kPackagingSuiteDomain),
      "v1alpha1", "PackageInstall"};
  return gvk;
}

const platform::kube::GroupVersionKind& ExtensionResourceOwnerGVK() {
  static const platform::kube::GroupVersionKind gvk = clustersv1::Kind("ExtensionResourceOwner");
  return gvk;
}

}  // namespace agent::pkg::updater_agent::controller::constants
