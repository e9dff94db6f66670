#ifndef AGENT_CMD_AGENT_CLIENT_CONFIG_H_
#define AGENT_CMD_AGENT_CLIENT_CONFIG_H_

// Where the Kubernetes client configuration comes from, in this order: the
// kubeconfig option, the KUBECONFIG list, the pod's service account, the
// user's ~/.kube/config.

#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace agent::cmd::agent {

// The configuration the agent will use: its source ("in-cluster" or a
// kubeconfig path). Fails when none is found.
platform::Result<std::string> FindClientConfig(std::string_view kubeconfig_option);

}  // namespace agent::cmd::agent

#endif  // AGENT_CMD_AGENT_CLIENT_CONFIG_H_
