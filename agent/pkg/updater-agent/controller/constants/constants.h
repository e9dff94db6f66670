#ifndef AGENT_PKG_UPDATER_AGENT_CONTROLLER_CONSTANTS_CONSTANTS_H_
#define AGENT_PKG_UPDATER_AGENT_CONTROLLER_CONSTANTS_CONSTANTS_H_

// The kinds the updater runnables address by name.

#include "platform/kube/gvk.h"

namespace agent::pkg::updater_agent::controller::constants {

// The Agent resource: the clusters group, resource "agents".
const platform::kube::GroupVersionResource& AgentGVR();
// The package-install object the runnables' failure events are recorded on.
const platform::kube::GroupVersionKind& PackageInstallGVK();
// The cluster-scoped owner of an Extension's objects.
const platform::kube::GroupVersionKind& ExtensionResourceOwnerGVK();

}  // namespace agent::pkg::updater_agent::controller::constants

#endif  // AGENT_PKG_UPDATER_AGENT_CONTROLLER_CONSTANTS_CONSTANTS_H_
