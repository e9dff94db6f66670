#ifndef AGENT_PKG_UPDATER_AGENT_APIS_APIS_H_
#define AGENT_PKG_UPDATER_AGENT_APIS_APIS_H_

// The API groups the updater agent works with, as one scheme list.

#include <vector>

#include "platform/manager/scheme.h"

namespace agent::pkg::updater_agent::apis {

// The registration functions of the list: the clusters group's.
const std::vector<platform::manager::SchemeFunc>& AddToSchemes();

// Runs the list in order; the first failure is returned and the rest skipped.
platform::Status AddToScheme(platform::manager::Scheme& scheme);

}  // namespace agent::pkg::updater_agent::apis

#endif  // AGENT_PKG_UPDATER_AGENT_APIS_APIS_H_
