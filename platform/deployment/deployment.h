#ifndef PLATFORM_DEPLOYMENT_DEPLOYMENT_H_
#define PLATFORM_DEPLOYMENT_DEPLOYMENT_H_

// Names that depend on where the agent is deployed rather than on what it
// does. They live here, and only here, so that a deployment can change them
// in one place. The header depends on nothing, so every layer may include it.

#include <string_view>

namespace platform::deployment {

// The DNS-style domain of the product's API groups ("intents." + domain, ...),
// of the leader-election identity ("agent." + domain) and of the agent's own
// label and annotation keys (domain + "/managed", ...).
inline constexpr std::string_view kProductAPIDomain = "qalm.example";

// The domain of the packaging suite's API groups ("packaging." + domain and
// "data.packaging." + domain).
inline constexpr std::string_view kPackagingSuiteDomain = "pkgsuite.example";

// The API group of the backup tool and the package name it is installed as.
inline constexpr std::string_view kBackupToolAPIGroup = "backup.pkgsuite.example";
inline constexpr std::string_view kBackupToolPackageName = "backup-tool.pkgsuite.example";

// The app label key that the packaging suite's deployment tool puts on the
// objects it manages; clean-up never deletes such objects.
inline constexpr std::string_view kDeployToolAppLabelKey = "deploytool.pkgsuite.example/app";

// A CustomResourceDefinition whose presence marks a cluster run by the
// license operator.
inline constexpr std::string_view kLicenseOperatorCRDName = "licenses.operator.pkgsuite.example";

// The namespace the agent is installed in, where its own objects live; used
// when the pod's namespace is not known.
inline constexpr char kAgentNamespace[] = "corvane-system-qalm";

// The name of the agent's Agent resource in its namespace.
inline constexpr char kAgentName[] = "cluster-agent";

// The key of the current token record in the agent's access secret.
inline constexpr char kAccessTokenInfoKey[] = "access_token_info";

}  // namespace platform::deployment

#endif  // PLATFORM_DEPLOYMENT_DEPLOYMENT_H_
