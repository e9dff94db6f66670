/*
 * Registers the intents kinds in a type scheme from one table. Each entry pairs a kind name with a
 * function that adds it, either under a C++ type of its own or under the shared OpaqueIntent.
 * AddToScheme walks the table, and KindNames takes its names from the same table, so the two
 * cannot drift apart.
 */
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

using platform::manager::Scheme;

// A kind the agent reads, as its own type.
template <typename T>
platform::Status Typed(Scheme& s, const char* kind) {
  return s.AddKnownTypePair<T, platform::manager::TypedList<T>>(SchemeGroupVersion(), kind);
}
// A kind the agent applies without reading it: the one type of them all.
platform::Status Opaque(Scheme& s, const char* kind) {
  // Many kinds map to this one C++ type, so the type alone cannot tell the kind; KindFrom::kObject
  // makes the scheme take it from the object.
  return s.AddKnownTypePair<OpaqueIntent, OpaqueIntentList>(SchemeGroupVersion(), kind,
                                                            platform::manager::KindFrom::kObject);
}

// `add` is a plain function pointer, so an instance of Typed and Opaque fit the same table.
struct Entry {
  const char* kind;
  platform::Status (*add)(Scheme&, const char*);
};

// The order here is the order of registration and of KindNames. A kind whose fields the agent
// comes to read needs its own type and Typed here in place of Opaque.
const std::vector<Entry>& Entries() {
  static const std::vector<Entry> entries = {
      {"ClusterPolicy", Opaque},
      {"CustomRole", Opaque},
      {"DataProtection", Opaque},
      {"DataProtectionAction", Opaque},
      {"DetachConfig", Typed<DetachConfig>},
      {"ExtensionConfig", Opaque},
      {"FluxcdContinuousDelivery", Opaque},
      {"FluxcdHelm", Opaque},
      {"GenericPolicy", Opaque},
      {"Inspect", Opaque},
      {"LogUpload", Opaque},
      {"ManagedGitRepository", Opaque},
      {"ManagedHelmRelease", Opaque},
      {"ManagedHelmRepository", Opaque},
      {"ManagedImagePolicy", Opaque},
      {"ManagedKustomization", Opaque},
      {"ManagedNamespace", Opaque},
      {"ManagedNetworkPolicy", Opaque},
      {"ManagedPackageInstall", Opaque},
      {"ManagedPackageRepository", Opaque},
      {"ManagedSecret", Typed<ManagedSecret>},
      {"ManagedSecretExport", Opaque},
      {"NamespaceAccessPolicy", Opaque},
      {"NamespaceQuotaPolicy", Opaque},
      {"OpaPolicy", Opaque},
      {"PolicyDefinition", Opaque},
      {"RemoteResourceAction", Typed<RemoteResourceAction>},
      {"SampleCounter", Opaque},
      {"SampleTrackerCleanup", Opaque},
      {"Schedule", Opaque},
      {"Setting", Opaque},
      {"SyncConfiguration", Typed<SyncConfiguration>},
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

// Stops at the first failure and returns it; kinds added before it are not taken out again, and
// the meta kinds are then not added.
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
