#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_POD_NAMESPACE_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_POD_NAMESPACE_H_

// The namespace the agent's settings default to. The lookup itself is
// platform::kube::GetPodNamespace.

#include <string>
#include <string_view>

#include "platform/deployment/deployment.h"

namespace extension_framework::pkg::pelagon {

// The namespace the configuration falls back to when the pod namespace
// cannot be found.
inline constexpr std::string_view kDefaultNamespace = platform::deployment::kAgentNamespace;

// POD_NAMESPACE when it is not empty, else "corvane-system-qalm" (the
// namespace default of the secret settings, which never read the file).
std::string PodNamespaceVariableOrDefault();

}  // namespace extension_framework::pkg::pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_POD_NAMESPACE_H_
