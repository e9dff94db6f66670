#ifndef AGENT_CMD_AGENT_CORE_DUMPS_H_
#define AGENT_CMD_AGENT_CORE_DUMPS_H_

// The process holds cached Secrets, intents and remote-action outcomes in
// memory; a crash must not write them to disk.

#include "platform/status/status.h"

namespace agent::cmd::agent {

// Sets the core-file limit to zero (inherited by children) and makes the
// process non-dumpable: no core file, and no ptrace attach or read of
// /proc/<pid>/mem by other processes of the same user.
platform::Status DisableCoreDumps();

}  // namespace agent::cmd::agent

#endif  // AGENT_CMD_AGENT_CORE_DUMPS_H_
