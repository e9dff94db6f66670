#ifndef AGENT_PKG_INTENT_AGENT_ADAPTER_CRD_GROUPS_H_
#define AGENT_PKG_INTENT_AGENT_ADAPTER_CRD_GROUPS_H_

// The API groups whose custom resource definitions the discovery controller
// follows: the kinds intents may apply.

#include <set>
#include <string>

namespace agent::pkg::intent_agent::adapter {

// The intents group, the policy engine's eight groups, the packaging
// suite's data and main groups and the backup tool's group.
std::set<std::string> IntentCRDGroups();

}  // namespace agent::pkg::intent_agent::adapter

#endif  // AGENT_PKG_INTENT_AGENT_ADAPTER_CRD_GROUPS_H_
