#ifndef AGENT_PKG_CLEANUP_RESOURCES_H_
#define AGENT_PKG_CLEANUP_RESOURCES_H_

// The objects of components the agent replaced, by resource, name and label
// selector, and which of them go at start-up and which once elected.

#include <string>
#include <vector>

#include "platform/deployment/deployment.h"
#include "platform/kube/gvk.h"

namespace agent::pkg::cleanup {

// The agent namespace every entry lives in.
using platform::deployment::kAgentNamespace;

// One clean-up entry.
struct Resource {
  platform::kube::GroupVersionResource GVR;
  // Empty: every object found.
  std::vector<std::string> Names;
  // Empty: one listing without a selector of its own.
  std::vector<std::string> LabelSelectors;
  // Empty: cluster-wide.
  std::string Namespace;
};

struct ExtensionResource {
  std::vector<Resource> WorkloadResources;
  std::vector<Resource> SupportResources;
};

struct Flags {
  bool PackageEnabled = false;
  bool DataProtectionExtensionDisabled = false;
  bool PolicyExtensionDisabled = false;
};

// The former updater components.
const ExtensionResource& AgentExtensionResources();
// The components the agent now contains.
const ExtensionResource& ConsolidatedExtensionResources();
const ExtensionResource& DeprecatedExtensionResources();
const ExtensionResource& DataProtectionExtensionResources();
const ExtensionResource& PolicyExtensionResources();

// What start-up deletes before the manager starts: in package mode the former
// updater workloads, then always the consolidated components' workloads and
// support objects.
std::vector<Resource> StartupResources(const Flags& flags);
// What the upgrader deletes once elected (empty outside package mode).
std::vector<Resource> UpgraderResources(const Flags& flags);

}  // namespace agent::pkg::cleanup

#endif  // AGENT_PKG_CLEANUP_RESOURCES_H_
