#ifndef PLATFORM_KUBE_POD_NAMESPACE_H_
#define PLATFORM_KUBE_POD_NAMESPACE_H_

// The namespace this process runs in, as a pod finds it.

#include <string>
#include <string_view>

#include "platform/deployment/deployment.h"
#include "platform/status/status.h"

namespace platform::kube {

// Where a pod finds its own namespace.
inline constexpr std::string_view kServiceAccountNamespaceFile =
    "/var/run/secrets/kubernetes.io/serviceaccount/namespace";

// POD_NAMESPACE when it is not empty, else the content of the service
// account's namespace file exactly as read. Looks again on every call. The
// error says why neither could be had ("not running in-cluster, ..." when
// the file does not exist).
Result<std::string> GetPodNamespace();
// The same with the namespace file at `path`.
Result<std::string> GetPodNamespaceFrom(const std::string& path);

// The namespace the agent's settings fall back to when the pod's own
// namespace cannot be found.
inline constexpr std::string_view kDefaultPodNamespace = deployment::kAgentNamespace;

// POD_NAMESPACE when it is not empty, else kDefaultPodNamespace (the
// namespace default of the secret settings, which never read the file).
std::string PodNamespaceVariableOrDefault();

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_POD_NAMESPACE_H_
