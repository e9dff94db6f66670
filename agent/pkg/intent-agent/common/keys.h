#ifndef AGENT_PKG_INTENT_AGENT_COMMON_KEYS_H_
#define AGENT_PKG_INTENT_AGENT_COMMON_KEYS_H_

// The annotation and label keys the intent agent puts on what it applies.

#include <string>
#include <string_view>

#include "platform/deployment/deployment.h"
#include "platform/kube/object.h"

namespace agent::pkg::intent_agent::common {

// The intent an object was applied for.
inline constexpr char kIntentIDAnnotation[] = "IntentID";
// The cluster UID at the time of the write.
inline constexpr char kClusterUIDAnnotation[] = "cluster-uid";

// The label of every managed Secret, and its value.
inline std::string CrdTypeLabel() {
  return std::string(platform::deployment::kProductAPIDomain) + "/crd-type";
}
inline constexpr char kManagedSecretCrdType[] = "qalm-managed";
// The kind of every Secret the agent writes.
inline const platform::kube::GroupVersionKind kSecretGVK{"", "v1", "Secret"};

// Whether this cluster applied `obj`, the one test before the agent deletes
// anything it finds: its cluster-uid annotation is `cluster_uid`, which is
// not empty. An object without the annotation, or with an empty one, was
// not written by the agent of any known cluster, so it is kept.
inline bool AppliedByThisCluster(const platform::kube::Object& obj, std::string_view cluster_uid) {
  if (cluster_uid.empty()) return false;
  platform::kube::StringMap annotations = obj.GetAnnotations();
  auto it = annotations.find(kClusterUIDAnnotation);
  return it != annotations.end() && it->second == cluster_uid;
}

}  // namespace agent::pkg::intent_agent::common

#endif  // AGENT_PKG_INTENT_AGENT_COMMON_KEYS_H_
