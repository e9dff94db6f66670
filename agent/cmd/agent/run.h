#ifndef AGENT_CMD_AGENT_RUN_H_
#define AGENT_CMD_AGENT_RUN_H_

// The start-up sequence of the agent.

#include <memory>
#include <string>

#include "agent/cmd/agent/config.h"
#include "agent/pkg/intent-agent/common/detach_lock.h"
#include "platform/context/context.h"
#include "platform/kube/config.h"
#include "platform/log/kv.h"
#include "platform/manager/scheme.h"
#include "platform/status/status.h"

namespace agent::cmd::agent {

// The logger most start-up failures are logged through: the controller
// framework's logger named "setup1"; it writes once the process logger is
// installed.
const platform::log_::KVLogger& SetupLog();

// Starts the agent with the client configuration found at `client_config`
// ("in-cluster" or a kubeconfig path) and runs it; returns only when
// start-up fails or the controller manager ends. The failures after which
// the agent cannot know its cluster (a client configuration that does not
// load, client, cluster UID, client set) are logged here and marked for
// status 1 (see ExitStatus).
platform::Status Run(const platform::Context& ctx, const std::string& client_config,
                     const Config& config, const CommandOptions& options,
                     const platform::log_::KVLogger& logger);

// The process's exit status for what Run returned: 0 for OK, 1 for the
// failures Run marks so (already logged), 2 for every other error.
int ExitStatus(const platform::Status& run_error);

// The agent's scheme: every kind it reads or writes as a type.
platform::Result<std::shared_ptr<platform::manager::Scheme>> NewScheme();

// Sets `lock` when a DetachConfig of any namespace names `cluster_uid`.
platform::Status DetectDetachConfig(const platform::Context& ctx,
                                    const platform::kube::ClientConfig& config,
                                    std::shared_ptr<platform::manager::Scheme> scheme,
                                    pkg::intent_agent::common::DetachLock& lock,
                                    const std::string& cluster_uid);

}  // namespace agent::cmd::agent

#endif  // AGENT_CMD_AGENT_RUN_H_
