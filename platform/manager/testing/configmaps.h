#ifndef PLATFORM_MANAGER_TESTING_CONFIGMAPS_H_
#define PLATFORM_MANAGER_TESTING_CONFIGMAPS_H_

// The kind the controller framework's tests write, watch and reconcile:
// ConfigMaps, which every API server serves.

#include "platform/kube/gvk.h"

namespace platform::manager::testing {

// The ConfigMap kind.
inline const kube::GroupVersionKind kCM{"", "v1", "ConfigMap"};
// The ConfigMap resource.
inline const kube::GroupVersionResource kCMs{"", "v1", "configmaps"};

}  // namespace platform::manager::testing

#endif  // PLATFORM_MANAGER_TESTING_CONFIGMAPS_H_
