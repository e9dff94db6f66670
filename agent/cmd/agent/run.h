#ifndef AGENT_CMD_AGENT_RUN_H_
#define AGENT_CMD_AGENT_RUN_H_

// The start-up sequence of the agent.

#include <string>

#include "agent/cmd/agent/config.h"
#include "platform/context/context.h"
#include "platform/log/kv.h"
#include "platform/status/status.h"

namespace agent::cmd::agent {

// The logger most start-up failures are logged through: the controller
// framework's logger named "setup1"; it writes once the process logger is
// installed.
const platform::log_::KVLogger& setupLog();

// Starts the agent with the client configuration found at `client_config`
// and runs it; returns only when start-up fails or the controller manager
// ends.
platform::Status run(const platform::Context& ctx, const std::string& client_config,
                     const Config& config, const platform::log_::KVLogger& logger);

}  // namespace agent::cmd::agent

#endif  // AGENT_CMD_AGENT_RUN_H_
