#ifndef AGENT_CMD_AGENT_SYNC_LOOP_H_
#define AGENT_CMD_AGENT_SYNC_LOOP_H_

// The manager runnable that keeps the sync agent running.

#include <functional>
#include <memory>

#include "agent/pkg/sync-agent/agent/agent.h"
#include "platform/context/context.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"

namespace agent::cmd::agent {

// Runs `agent` for as long as `detach_ctx` and `mgr_ctx` live: again at once
// after a run that ended cleanly, again after a one-second pause when the
// ingest stream ended (exactly the stream's end-of-stream value, an error
// that merely wraps it does not count; the stream's write time-out; a
// CANCELLED stream while the loop had not stopped the run), and returns any
// other error, which stops the manager. When `mgr_ctx` ends, `close_stream` is called so
// that a send in progress returns at once. A detach ends the loop with OK.
platform::Status RunSyncLoop(const platform::Context& mgr_ctx, const platform::Context& detach_ctx,
                             std::shared_ptr<pkg::sync_agent::agent::SyncAgent> agent,
                             std::function<void()> close_stream, const platform::log_::Logger& log);

}  // namespace agent::cmd::agent

#endif  // AGENT_CMD_AGENT_SYNC_LOOP_H_
