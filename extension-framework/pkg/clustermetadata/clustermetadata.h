#ifndef EXTENSION_FRAMEWORK_PKG_CLUSTERMETADATA_CLUSTERMETADATA_H_
#define EXTENSION_FRAMEWORK_PKG_CLUSTERMETADATA_CLUSTERMETADATA_H_

// What kind of cluster the agent runs in: its stack configuration, the API
// server's version, the default storage classes and the cluster type with
// its Kubernetes and infrastructure providers.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "extensions/pkg/kubernetes/client/object_client.h"
#include "platform/context/context.h"
#include "platform/kube/config.h"
#include "platform/kube/discovery.h"
#include "platform/kube/pod_namespace.h"
#include "platform/kube/unstructured.h"

namespace extension_framework::pkg::clustermetadata {

// The stack configuration (ConfigMap "stack-config" of the pod namespace).
struct AgentConfig {
  std::string cluster_name;             // cluster_name
  std::string management_cluster_name;  // management_cluster_name
  std::string provisioner_name;         // provisioner_name
  std::string uid;                      // resource_uid
  std::string org_id;                   // org_id
  std::string pxq_host;                 // pxq_host
  std::string image_registry_url;       // image_registry_url (omitted when empty)
};

using K8SClusterType = std::string;
inline constexpr char kWorkload[] = "workload";
inline constexpr char kManagement[] = "management";
inline constexpr char kGuest[] = "guest";
inline constexpr char kVorthal[] = "vorthal";
inline constexpr char kOther[] = "other";
inline constexpr char kUnsupported[] = "unsupported";
inline constexpr char kUnknown[] = "unknown";

struct ClusterMetadata {
  AgentConfig agent;
  K8SClusterType cluster_type = kUnknown;
  std::string kubernetes_provider;
  std::string grv_version;
  std::string infrastructure_provider;
  std::shared_ptr<platform::kube::VersionInfo> kube_server_version;
  std::vector<std::string> default_storage_classes;
};

struct MetadataConfig {
  bool default_storage_classes_name = false;
};
using Option = std::function<void(MetadataConfig&)>;
Option WithDefaultStorageClasses();

// Where the pod namespace comes from; by default platform::kube's lookup
// (POD_NAMESPACE, else the service-account namespace file).
using PodNamespaceFunc = std::function<platform::Result<std::string>()>;

// On failure the error comes with a record whose only field is the type
// "unknown".
struct DiscoveryResult {
  std::shared_ptr<ClusterMetadata> metadata;
  platform::Status error;
};
DiscoveryResult DiscoverClusterMetadata(
    const platform::Context& ctx, const platform::kube::ClientConfig* config,
    const std::vector<Option>& options = {},
    PodNamespaceFunc pod_namespace = platform::kube::GetPodNamespace);
// The same over an existing reader and discovery client.
DiscoveryResult DiscoverClusterMetadataWith(
    const platform::Context& ctx, extensions::pkg::kubernetes::client::ObjectClient& reader,
    platform::kube::DiscoveryClient& discovery, const std::vector<Option>& options,
    const PodNamespaceFunc& pod_namespace);

// The name of the stack configuration's ConfigMap.
inline constexpr char kStackConfigMapName[] = "stack-config";

// The stack configuration that `cm`'s data holds (members that are absent or
// not text are empty).
AgentConfig AgentConfigFromConfigMap(const platform::kube::Unstructured& cm);

// Reads the stack configuration of `ns` (AgentConfigFromConfigMap of its
// ConfigMap); the read's error comes back unchanged.
platform::Result<AgentConfig> GetAgentDetails(
    const platform::Context& ctx, extensions::pkg::kubernetes::client::ObjectClient& reader,
    const std::string& ns);

platform::Result<platform::kube::VersionInfo> DiscoverKubernetesVersion(
    const platform::kube::ClientConfig& config);

// The names of the default storage classes, in list order (pages of 10).
platform::Result<std::vector<std::string>> GetDefaultStorageClass(
    const platform::Context& ctx, extensions::pkg::kubernetes::client::ObjectClient& reader);

// Finishes the decision from the distribution metadata ConfigMap.
platform::Status ReadGRVMetadata(const platform::kube::Unstructured& cm, ClusterMetadata& md,
                                 bool workload);

// The reader built for discovery: a plain client over a fixed mapping of the
// few kinds read here.
std::shared_ptr<extensions::pkg::kubernetes::client::ObjectClient> NewMetadataReader(
    std::shared_ptr<platform::kube::Client> client);

}  // namespace extension_framework::pkg::clustermetadata

#endif  // EXTENSION_FRAMEWORK_PKG_CLUSTERMETADATA_CLUSTERMETADATA_H_
