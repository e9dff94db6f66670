/*
 * Builds the lists of Kubernetes objects that clean-up should delete; the deleting itself is done
 * by whoever takes the lists. Small helpers turn a group, version, resource and names into
 * entries, and one function per component family keeps its entries in a static table split into
 * workloads and support objects. The two functions at the end copy the tables they need into a new
 * list, guided by the flags. The former updater's table is divided between them: its workloads go
 * at start-up and its support objects with the upgrader, both only in package mode.
 */
#include "agent/pkg/cleanup/resources.h"

#include "platform/deployment/deployment.h"

namespace agent::pkg::cleanup {
namespace {

using platform::kube::GroupVersionResource;

std::string ClustersGroup() {
  return "clusters." + std::string(platform::deployment::kProductAPIDomain);
}

// The other helpers end here, so every entry gets kAgentNamespace and none of them is
// cluster-wide.
Resource R(std::string group, std::string version, std::string resource,
           std::vector<std::string> names, std::vector<std::string> selectors = {}) {
  return {GroupVersionResource{std::move(group), std::move(version), std::move(resource)},
          std::move(names), std::move(selectors), kAgentNamespace};
}
Resource Core(std::string resource, std::vector<std::string> names,
              std::vector<std::string> selectors = {}) {
  return R("", "v1", std::move(resource), std::move(names), std::move(selectors));
}
Resource Apps(std::vector<std::string> names) { return R("apps", "v1", "deployments", names); }
Resource Rbac(std::string resource, std::vector<std::string> names) {
  return R("rbac.authorization.k8s.io", "v1", std::move(resource), std::move(names));
}
Resource Clusters(std::string resource, std::vector<std::string> names) {
  return R(ClustersGroup(), "v1alpha1", std::move(resource), std::move(names));
}

// Copies the entries, because the tables are shared constants. The two arguments must be different
// vectors: insert does not allow a range taken from its own target.
void Append(std::vector<Resource>& out, const std::vector<Resource>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

}  // namespace

const ExtensionResource& AgentExtensionResources() {
  // The braces are positional: the first group fills workload_resources, the second
  // support_resources. Moving an entry across also changes when it is deleted, since start-up
  // takes the first group of this table and the upgrader the second. The table is built on the
  // first call and shared by later ones.
  static const ExtensionResource r{
      {R("batch", "v1", "cronjobs", {"agentupdater-workload"}),
       Apps({"agent-updater", "extension-updater", "extension-manager"})},
      {Core("services", {"extension-manager-service", "extension-updater"}),
       Clusters("extensionintegrations",
                {"agent-updater", "extension-updater", "extension-manager"}),
       Clusters("extensions", {"agent-updater", "extension-updater", "extension-manager"}),
       Core("serviceaccounts",
            {"agent-updater", "extension-manager", "extension-updater-serviceaccount"})}};
  return r;
}

const ExtensionResource& ConsolidatedExtensionResources() {
  // "qalm-agent" has a deployment entry only; the other three names also have support objects
  // below.
  static const ExtensionResource r{
      {Apps({"intent-agent", "sync-agent", "cluster-health-extension", "qalm-agent"})},
      {Rbac("rolebindings", {"cluster-health-extension-role-binding", "sync-agent-role-binding"}),
       Rbac("roles", {"cluster-health-extension-role", "sync-agent-role"}),
       Core("serviceaccounts", {"intent-agent-serviceaccount", "sync-agent",
                                "cluster-health-extension-serviceaccount"}),
       Clusters("extensionintegrations",
                {"intent-agent", "sync-agent", "cluster-health-extension"}),
       Clusters("extensions", {"intent-agent", "sync-agent", "cluster-health-extension"})}};
  return r;
}

const ExtensionResource& DeprecatedExtensionResources() {
  // The jobs entry has no names and no selectors, so it covers every job in the agent namespace,
  // including those of any component added there later. The pods entry has no names either, but
  // its three selectors narrow it.
  static const ExtensionResource r{
      {Apps({"observer"}), R("batch", "v1", "jobs", {})},
      {Rbac("rolebindings", {"logs-collector", "observer"}),
       Rbac("roles", {"logs-collector", "observer"}),
       Core("serviceaccounts", {"observer", "logs-collector"}),
       Core("configmaps", {"observer-config"}), Clusters("extensionintegrations", {"observer"}),
       Clusters("extensions", {"observer", "ruv-agent"}),
       Core("pods", {},
            {"pxq-extension-name=agent-updater", "job=logs-collector", "app=pxq-bootstrapper"})}};
  return r;
}

const ExtensionResource& DataProtectionExtensionResources() {
  static const ExtensionResource r{{Apps({"data-protection"})},
                                   {Core("serviceaccounts", {"data-protection"}),
                                    Clusters("extensionintegrations", {"data-protection"}),
                                    Clusters("extensions", {"data-protection"})}};
  return r;
}

const ExtensionResource& PolicyExtensionResources() {
  // Shared by the deployments, extensionintegrations and extensions entries, so a name added here
  // reaches all three. Services and service accounts are spelled out separately because their
  // names differ, as with the account "policy-sync".
  static const std::vector<std::string> workloads{
      "policy-sync-extension", "policy-insight-extension-manager", "gatekeeper-operator-manager"};
  static const ExtensionResource r{
      {Apps(workloads)},
      {Core("services", {"policy-sync-extension", "policy-insight-extension-service",
                         "gatekeeper-operator-service"}),
       Core("serviceaccounts", {"policy-sync", "policy-insight-extension-service-account",
                                "gatekeeper-operator-service-account"}),
       Clusters("extensionintegrations", workloads), Clusters("extensions", workloads),
       Core("configmaps",
            {"gatekeeper-operator-dependent-images", "gatekeeper-operator-registry-config"})}};
  return r;
}

// Gives 6 entries outside package mode (1 workload, 5 support) and 8 in it, with the 2 updater
// workloads first.
std::vector<Resource> StartupResources(const Flags& flags) {
  std::vector<Resource> out;
  if (flags.package_enabled) Append(out, AgentExtensionResources().workload_resources);
  Append(out, ConsolidatedExtensionResources().workload_resources);
  Append(out, ConsolidatedExtensionResources().support_resources);
  return out;
}

// In package mode the list has 13 entries: 4 updater support, then 2 workload and 7 support
// entries of the deprecated set. The data protection flag adds 4 and the policy flag 6, so both
// together give 23.
std::vector<Resource> UpgraderResources(const Flags& flags) {
  std::vector<Resource> out;
  if (!flags.package_enabled) return out;
  Append(out, AgentExtensionResources().support_resources);
  Append(out, DeprecatedExtensionResources().workload_resources);
  Append(out, DeprecatedExtensionResources().support_resources);
  // These flags are true when the extension is disabled, so a default Flags leaves the objects of
  // both extensions alone.
  if (flags.data_protection_extension_disabled) {
    Append(out, DataProtectionExtensionResources().workload_resources);
    Append(out, DataProtectionExtensionResources().support_resources);
  }
  if (flags.policy_extension_disabled) {
    Append(out, PolicyExtensionResources().workload_resources);
    Append(out, PolicyExtensionResources().support_resources);
  }
  return out;
}

}  // namespace agent::pkg::cleanup
