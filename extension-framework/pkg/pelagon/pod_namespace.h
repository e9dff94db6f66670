#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_POD_NAMESPACE_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_POD_NAMESPACE_H_

// The namespace the agent runs in.

#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace extension_framework::pkg::pelagon {

// Where a pod finds its own namespace.
inline constexpr std::string_view kServiceAccountNamespaceFile =
    "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// The namespace the configuration falls back to when the pod namespace
// cannot be found.
inline constexpr std::string_view kDefaultNamespace = "corvane-system-qalm";

// POD_NAMESPACE when it is not empty, else "corvane-system-qalm" (the
// namespace default of the secret settings, which never read the file).
std::string PodNamespaceVariableOrDefault();

// POD_NAMESPACE when it is not empty, else the content of the service
// account's namespace file exactly as read. Looks again on every call.
platform::Result<std::string> GetPodNamespace();
// The same with the namespace file at `path`.
platform::Result<std::string> GetPodNamespaceFrom(const std::string& path);

}  // namespace extension_framework::pkg::pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_POD_NAMESPACE_H_
