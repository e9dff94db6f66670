/*
 * Works out what kind of cluster it is connected to, and who provides it, from a few objects read
 * through the API server. DiscoverClusterMetadata builds the clients, and
 * DiscoverClusterMetadataWith then tries its sources in a fixed order: names in the agent's config
 * map, the GRV metadata, the guest namespace and last a custom resource definition. The first
 * source that matches decides, so moving one can change the answer. The agent's config map also
 * sets the role, workload or management, and a later source that contradicts this role ends in an
 * error.
 */
#include "extension-framework/pkg/clustermetadata/clustermetadata.h"

#include <yaml-cpp/yaml.h>

#include <cctype>

#include "platform/deployment/deployment.h"
#include "platform/kube/errors.h"
#include "platform/kube/rest_mapper.h"
#include "platform/strings/strings.h"

namespace extension_framework::pkg::clustermetadata {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::kube::Json;
using platform::kube::Unstructured;
namespace kube = platform::kube;
namespace kc = extensions::pkg::kubernetes::client;

namespace {

constexpr char kGRVConfigMap[] = "grv-metadata";
constexpr char kGRVNamespace[] = "grv-system-public";
constexpr char kGuestNamespace[] = "corvane-system-auth";
constexpr char kDefaultClassAnnotation[] = "storageclass.kubernetes.io/is-default-class";
constexpr char kBetaDefaultClassAnnotation[] = "storageclass.beta.kubernetes.io/is-default-class";
// Gives "" for anything but a scalar under key. The checks run left to right and must stay ahead
// of the conversion, because yaml-cpp throws when an undefined node is indexed or a node cannot be
// converted.
std::string YamlString(const YAML::Node& n, const char* key) {
  if (!n || !n.IsMap() || !n[key] || !n[key].IsScalar()) return "";
  return n[key].as<std::string>();
}

// Meant for nodes that have already failed a shape check. Absent and null nodes pass those checks,
// so what is left after sequence and mapping is a scalar.
const char* NodeKind(const YAML::Node& n) {
  if (n.IsSequence()) return "a sequence";
  if (n.IsMap()) return "a mapping";
  return "a scalar";
}

// A record where a record is expected (absent and null count as empty).
Status ExpectRecord(const YAML::Node& n, const std::string& path) {
  if (!n || n.IsNull() || n.IsMap()) return Status();
  return Status::Error(std::string("cannot decode ") + NodeKind(n) + " into the record " + path);
}

// A scalar where text is expected (absent and null count as empty).
Status ExpectText(const YAML::Node& n, const std::string& path) {
  if (!n || n.IsNull() || n.IsScalar()) return Status();
  return Status::Error(std::string("cannot decode ") + NodeKind(n) + " into the text " + path);
}

// The document decodes into the distribution metadata's record: a mapping
// with the record "cluster", whose fields are text and the record
// "infrastructure" with the text "provider". Other keys are ignored.
Status CheckGRVShape(const YAML::Node& root) {
  if (Status st = ExpectRecord(root, "(document)"); !st.ok()) return st;
  // An absent or null node passes ExpectRecord but has no members to look up, so the check ends
  // here with success. An empty document is thus well formed.
  if (!root || root.IsNull()) return Status();
  const YAML::Node cluster = root["cluster"];
  if (Status st = ExpectRecord(cluster, "cluster"); !st.ok()) return st;
  if (!cluster || cluster.IsNull()) return Status();
  // A field is checked even if nothing reads it later. With "name: [a]" under cluster the whole
  // document is refused with "cannot decode a sequence into the text cluster.name".
  for (const char* key : {"name", "type", "kubernetesProvider", "grvVersion", "edition"}) {
    if (Status st = ExpectText(cluster[key], std::string("cluster.") + key); !st.ok()) return st;
  }
  const YAML::Node infra = cluster["infrastructure"];
  if (Status st = ExpectRecord(infra, "cluster.infrastructure"); !st.ok()) return st;
  if (!infra || infra.IsNull()) return Status();
  return ExpectText(infra["provider"], "cluster.infrastructure.provider");
}

// Pairs the error with a fresh, empty record, so the pointer is not null even on failure. Whatever
// discovery had filled in before the error is dropped.
DiscoveryResult Fail(Status s) { return {std::make_shared<ClusterMetadata>(), std::move(s)}; }

// An Unstructured has no kind of its own, and r.Get is given no other hint of what to fetch, so
// the kind must be set on out first. Pass an empty ns for kinds that are not namespaced.
Status Get(const Context& ctx, kc::ObjectClient& r, const kube::GroupVersionKind& gvk,
           const std::string& ns, const std::string& name, Unstructured* out) {
  out->SetGroupVersionKind(gvk);
  return r.Get(ctx, {ns, name}, *out);
}

}  // namespace

// Only has an effect on workload clusters; DiscoverClusterMetadataWith does not list storage
// classes for a management cluster.
Option WithDefaultStorageClasses() {
  return [](MetadataConfig& c) { c.default_storage_classes_name = true; };
}

// The mapper is built from fixed tables instead of the server's discovery data. They list exactly
// the four kinds this code reads, so reading a further kind needs an entry here. The boolean in
// each entry says whether the kind is namespaced, which is true only for ConfigMap.
std::shared_ptr<kc::ObjectClient> NewMetadataReader(std::shared_ptr<kube::Client> client) {
  std::vector<kube::APIGroup> groups = {
      {"", {"v1"}, "v1"}, {"apiextensions.k8s.io", {"v1"}, "v1"}, {"storage.k8s.io", {"v1"}, "v1"}};
  std::vector<kube::APIResourceList> lists = {
      {{"", "v1"},
       {{"configmaps", "configmap", true, "", "", "ConfigMap", {}, {}},
        {"namespaces", "namespace", false, "", "", "Namespace", {}, {}}}},
      {{"apiextensions.k8s.io", "v1"},
       {{"customresourcedefinitions",
         "customresourcedefinition",
         false,
         "",
         "",
         "CustomResourceDefinition",
         {},
         {}}}},
      {{"storage.k8s.io", "v1"},
       {{"storageclasses", "storageclass", false, "", "", "StorageClass", {}, {}}}}};
  return kc::NewPlainClient(std::move(client), kube::NewDiscoveryRESTMapper(groups, lists));
}

// A missing config map is an error here, while a missing key inside it is not and becomes an empty
// field.
Result<AgentConfig> GetAgentDetails(const Context& ctx, kc::ObjectClient& reader,
                                    const std::string& ns) {
  Unstructured cm;
  if (Status s = Get(ctx, reader, {"", "v1", "ConfigMap"}, ns, kStackConfigMapName, &cm); !s.ok()) {
    return s;
  }
  return AgentConfigFromConfigMap(cm);
}

// Cannot fail: absent data, absent keys and values that are not strings all come out as empty
// text. That matters most for cluster_name, since an empty one makes discovery treat the cluster
// as a management cluster.
AgentConfig AgentConfigFromConfigMap(const Unstructured& cm) {
  AgentConfig a;
  const Json* data = cm.Field({"data"});
  if (data == nullptr || !data->is_object()) return a;
  auto str = [&](const char* key) -> std::string {
    auto it = data->find(key);
    return it != data->end() && it->is_string() ? it->get<std::string>() : "";
  };
  a.cluster_name = str("cluster_name");
  a.management_cluster_name = str("management_cluster_name");
  a.provisioner_name = str("provisioner_name");
  a.uid = str("resource_uid");
  a.org_id = str("org_id");
  a.pxq_host = str("pxq_host");
  a.image_registry_url = str("image_registry_url");
  return a;
}

// Builds a client of its own and runs under the background context, so it needs nothing from the
// caller but the config.
Result<kube::VersionInfo> DiscoverKubernetesVersion(const kube::ClientConfig& config) {
  auto c = kube::NewClient(config);
  if (!c.ok()) return Status::Wrap("create discovery client for the config: ", c.status());
  kube::DiscoveryClient d(*c);
  auto v = d.ServerVersion(Context::Background());
  if (!v.ok()) return Status::Wrap("discover server version: ", v.status());
  return v;
}

// Collects the names over all pages, asking for at most 10 classes at a time: 23 classes in full
// pages take three requests. An error on any page discards the names found so far. Several classes
// may be marked as default, and all of them are returned.
Result<std::vector<std::string>> GetDefaultStorageClass(const Context& ctx,
                                                        kc::ObjectClient& reader) {
  std::vector<std::string> names;
  kube::ListOptions o;
  o.limit = 10;
  for (;;) {
    kube::UnstructuredList page;
    if (Status s = reader.List(ctx, {"storage.k8s.io", "v1", "StorageClass"}, "", page, o);
        !s.ok()) {
      return s;
    }
    for (const auto& sc : page.items) {
      auto ann = sc.GetAnnotations();
      // Only the exact text "true" counts; an annotation with another value is the same as none.
      auto is = [&](const char* k) {
        auto it = ann.find(k);
        return it != ann.end() && it->second == "true";
      };
      if (is(kDefaultClassAnnotation) || is(kBetaDefaultClassAnnotation)) {
        names.push_back(sc.GetName());
      }
    }
    // The end is told by the empty token and not by a short page, as the API server may return
    // fewer items than the limit while more remain.
    if (page.continue_token.empty()) return names;
    o.continue_token = page.continue_token;
  }
}

// The cluster type moves in steps: kUnknown until the text has been parsed and its shape checked,
// kUnsupported once it is readable, and a definite role only when provider and type both fit. An
// error about the role sets it back to kUnknown.
Status ReadGRVMetadata(const Unstructured& cm, ClusterMetadata& md, bool workload) {
  md.cluster_type = kUnknown;
  auto text = cm.NestedString({"data", "metadata.yaml"});
  if (!text) return Status::Error("no metadata found in configmap");
  YAML::Node root;
  // yaml-cpp reports bad syntax by throwing. The exception is turned into a Status here because
  // callers only look at the returned value.
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return Status::Wrap("parsing GRV Metadata: ", Status::Error(e.what()));
  }
  if (Status shape = CheckGRVShape(root); !shape.ok()) {
    return Status::Wrap("parsing GRV Metadata: ", shape);
  }
  YAML::Node cluster = root ? root["cluster"] : YAML::Node();
  md.cluster_type = kUnsupported;
  std::string provider = YamlString(cluster, "kubernetesProvider");
  // Another provider is not an error: the result is success with kUnsupported and the remaining
  // fields left unset. The comparison is case-sensitive, unlike those of edition and type below.
  if (provider != "Corvane Ebrisk") return Status();
  md.kubernetes_provider = provider;
  YAML::Node infra = cluster && cluster.IsMap() ? cluster["infrastructure"] : YAML::Node();
  md.infrastructure_provider = YamlString(infra, "provider");
  md.grv_version = YamlString(cluster, "grvVersion");
  // Replaces the provider name stored above, so it has to come after that assignment.
  if (platform::strings::Lower(YamlString(cluster, "edition")) == "ujo") {
    md.kubernetes_provider = "Corvane Sorvik Community Edition";
  }
  // The type in the document must agree with the role passed in. For example "Workload" is lowered
  // to "workload", gives kWorkload when workload is true and an error when it is false. Any other
  // text, or none, succeeds as kUnsupported.
  std::string type = platform::strings::Lower(YamlString(cluster, "type"));
  if (type == "workload") {
    if (!workload) {
      md.cluster_type = kUnknown;
      return Status::Error("workload cluster registered as a management cluster");
    }
    md.cluster_type = kWorkload;
  } else if (type == "management") {
    if (workload) {
      md.cluster_type = kUnknown;
      return Status::Error("management cluster attached as a workload cluster");
    }
    md.cluster_type = kManagement;
  } else {
    md.cluster_type = kUnsupported;
  }
  return Status();
}

DiscoveryResult DiscoverClusterMetadataWith(const Context& ctx, kc::ObjectClient& reader,
                                            kube::DiscoveryClient& discovery,
                                            const std::vector<Option>& options,
                                            const PodNamespaceFunc& pod_namespace) {
  // The pod namespace, the agent's config map and the server version are needed whatever the
  // cluster turns out to be, so a failure in any of them ends discovery before a type is
  // considered.
  auto ns = pod_namespace();
  if (!ns.ok()) return Fail(Status::Wrap("getting pod namespace: ", ns.status()));
  auto agent = GetAgentDetails(ctx, reader, *ns);
  if (!agent.ok()) return Fail(Status::Wrap("getting agent details: ", agent.status()));
  auto version = discovery.ServerVersion(ctx);
  if (!version.ok()) {
    return Fail(Status::Wrap("get kubernetes server version: ",
                             Status::Wrap("discover server version: ", version.status())));
  }
  auto md = std::make_shared<ClusterMetadata>();
  md->agent = *agent;
  md->kube_server_version = std::make_shared<kube::VersionInfo>(*version);
  MetadataConfig cfg;
  for (const auto& o : options) o(cfg);
  // The role rests on this alone: an agent that has a cluster name belongs to a workload cluster,
  // one without it to a management cluster.
  bool workload = !agent->cluster_name.empty();
  if (workload && cfg.default_storage_classes_name) {
    auto classes = GetDefaultStorageClass(ctx, reader);
    if (!classes.ok()) return Fail(Status::Wrap("get default storage classes: ", classes.status()));
    md->default_storage_classes = *classes;
  }
  const std::string& mgmt = agent->management_cluster_name;
  const std::string& prov = agent->provisioner_name;
  // These names settle the type without reading the GRV metadata. "aws-hosted" is enough by
  // itself, but the managed services need both names to agree: "aks" with provisioner "eks" goes
  // on to the lookups below.
  if (mgmt == "aws-hosted") {
    md->kubernetes_provider = "Corvane Ebrisk Hosted";
    md->cluster_type = kOther;
    return {md, Status()};
  }
  if ((mgmt == "aks" && prov == "aks") || (mgmt == "eks" && prov == "eks")) {
    md->kubernetes_provider = "Corvane Managed Kubernetes Service";
    md->cluster_type = kOther;
    return {md, Status()};
  }
  Unstructured grv;
  Status s = Get(ctx, reader, {"", "v1", "ConfigMap"}, kGRVNamespace, kGRVConfigMap, &grv);
  // Once the config map exists its answer is final, even if that is kUnsupported or an error; the
  // guest and definition lookups are not tried.
  if (s.ok()) {
    if (Status e = ReadGRVMetadata(grv, *md, workload); !e.ok()) return Fail(e);
    return {md, Status()};
  }
  // Only a config map that is not there leads on to the next source. A refused or broken read says
  // nothing about the cluster type, so it ends discovery.
  if (!kube::IsNotFound(s)) {
    return Fail(Status::Wrap(std::string("getting config map: ") + kGRVConfigMap +
                                 " in namespace: " + kGRVNamespace + ": ",
                             s));
  }
  Unstructured guest_ns;
  // The namespace serves purely as a marker and its content is not looked at. A guest cluster is
  // accepted only in the workload role.
  if (Get(ctx, reader, {"", "v1", "Namespace"}, "", kGuestNamespace, &guest_ns).ok()) {
    if (!workload) return Fail(Status::Error("guest cluster registered as a management cluster"));
    md->cluster_type = kGuest;
    md->kubernetes_provider = "Corvane Ebrisk Service";
    md->infrastructure_provider = "ostrel";
    return {md, Status()};
  }
  Unstructured crd;
  // The mirror image of the guest lookup: the definition's presence marks the cluster, and here
  // only the management role is accepted.
  if (Get(ctx, reader, {"apiextensions.k8s.io", "v1", "CustomResourceDefinition"}, "",
          std::string(platform::deployment::kLicenseOperatorCRDName), &crd)
          .ok()) {
    if (workload) return Fail(Status::Error("vorthal cluster attached as a workload cluster"));
    md->cluster_type = kVorthal;
    md->kubernetes_provider = "Corvane Ebrisk Service";
    md->infrastructure_provider = "ostrel";
    return {md, Status()};
  }
  // With no marker found, a workload cluster is still accepted as kOther with no provider named,
  // whereas a management cluster must be of a known kind and fails below.
  if (workload) {
    md->cluster_type = kOther;
    md->kubernetes_provider.clear();
    md->infrastructure_provider.clear();
    return {md, Status()};
  }
  return Fail(Status::Error("unknown management cluster"));
}

// Checks config for null before it is dereferenced, then shares one client between the object
// reader and the discovery client, so both talk to the same API server.
DiscoveryResult DiscoverClusterMetadata(const Context& ctx, const kube::ClientConfig* config,
                                        const std::vector<Option>& options,
                                        PodNamespaceFunc pod_namespace) {
  if (config == nullptr) return Fail(Status::Error("config passed cannot be nil"));
  auto c = kube::NewClient(*config);
  if (!c.ok()) return Fail(Status::Wrap("creating kubernetes client: ", c.status()));
  auto reader = NewMetadataReader(*c);
  kube::DiscoveryClient d(*c);
  return DiscoverClusterMetadataWith(ctx, *reader, d, options, pod_namespace);
}

}  // namespace extension_framework::pkg::clustermetadata
