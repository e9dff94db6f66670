#include "intents/pkg/apis/intents/v1alpha1/register.h"

#include "intents/pkg/apis/intents/v1alpha1/types.h"
#include "platform/deployment/deployment.h"

namespace intents::pkg::apis::intents::v1alpha1 {

const platform::kube::GroupVersion& SchemeGroupVersion() {
  static const platform::kube::GroupVersion gv{
      "intents." + std::string(platform::deployment::kProductAPIDomain), "v1alpha1"};
  return gv;
}

platform::kube::GroupVersionKind Kind(const std::string& kind) {
  return {SchemeGroupVersion().group, SchemeGroupVersion().version, kind};
}

namespace {

using Registration = platform::Status (*)(platform::manager::Scheme&);

template <typename T>
platform::Status Register(platform::manager::Scheme& s, const char* kind) {
  return s.AddKnownTypePair<T, platform::manager::TypedList<T>>(SchemeGroupVersion(), kind);
}

struct Entry {
  const char* kind;
  platform::Status (*add)(platform::manager::Scheme&, const char*);
};

const std::vector<Entry>& Entries() {
  static const std::vector<Entry> entries = {
      {"ClusterPolicy", Register<ClusterPolicy>},
      {"CustomRole", Register<CustomRole>},
      {"DataProtection", Register<DataProtection>},
      {"DataProtectionAction", Register<DataProtectionAction>},
      {"DetachConfig", Register<DetachConfig>},
      {"ExtensionConfig", Register<ExtensionConfig>},
      {"FluxcdContinuousDelivery", Register<FluxcdContinuousDelivery>},
      {"FluxcdHelm", Register<FluxcdHelm>},
      {"GenericPolicy", Register<GenericPolicy>},
      {"Inspect", Register<Inspect>},
      {"LogUpload", Register<LogUpload>},
      {"ManagedGitRepository", Register<ManagedGitRepository>},
      {"ManagedHelmRelease", Register<ManagedHelmRelease>},
      {"ManagedHelmRepository", Register<ManagedHelmRepository>},
      {"ManagedImagePolicy", Register<ManagedImagePolicy>},
      {"ManagedKustomization", Register<ManagedKustomization>},
      {"ManagedNamespace", Register<ManagedNamespace>},
      {"ManagedNetworkPolicy", Register<ManagedNetworkPolicy>},
      {"ManagedPackageInstall", Register<ManagedPackageInstall>},
      {"ManagedPackageRepository", Register<ManagedPackageRepository>},
      {"ManagedSecret", Register<ManagedSecret>},
      {"ManagedSecretExport", Register<ManagedSecretExport>},
      {"NamespaceAccessPolicy", Register<NamespaceAccessPolicy>},
      {"NamespaceQuotaPolicy", Register<NamespaceQuotaPolicy>},
      {"OpaPolicy", Register<OpaPolicy>},
      {"PolicyDefinition", Register<PolicyDefinition>},
      {"RemoteResourceAction", Register<RemoteResourceAction>},
      {"SampleCounter", Register<SampleCounter>},
      {"SampleTrackerCleanup", Register<SampleTrackerCleanup>},
      {"Schedule", Register<Schedule>},
      {"Setting", Register<Setting>},
      {"SyncConfiguration", Register<SyncConfiguration>},
  };
  return entries;
}

}  // namespace

const std::vector<std::string>& KindNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& e : Entries()) out.push_back(e.kind);
    return out;
  }();
  return names;
}

platform::Status AddToScheme(platform::manager::Scheme& scheme) {
  for (const auto& e : Entries()) {
    if (auto s = e.add(scheme, e.kind); !s.ok()) return s;
  }
  scheme.AddMetaKinds(SchemeGroupVersion());
  return platform::Status();
}

const platform::manager::SchemeFunc& SchemeBuilder() {
  static const platform::manager::SchemeFunc f = AddToScheme;
  return f;
}

}  // namespace intents::pkg::apis::intents::v1alpha1
