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
  platform::kube::GroupVersionResource gvr;
  // Empty: every object found.
  std::vector<std::string> names;
  // Empty: one listing without a selector of its own.
  std::vector<std::string> label_selectors;
  // Empty: cluster-wide.
  std::string namespace_;
};

struct ExtensionResource {
  std::vector<Resource> workload_resources;
  std::vector<Resource> support_resources;
};

struct Flags {
  bool package_enabled = false;
  bool data_protection_extension_disabled = false;
  bool policy_extension_disabled = false;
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
