#ifndef AGENT_PKG_SYNC_AGENT_BENCH_EVENT_STREAM_H_
#define AGENT_PKG_SYNC_AGENT_BENCH_EVENT_STREAM_H_

// The sync benchmarks' event stream: the production stream, with its
// production back-off policies, dialled to a control plane process.

#include <memory>
#include <string>

#include "agent/pkg/event/stream/stream.h"
#include "platform/log/logger.h"
#include "test/bench/controlplane_process.h"

namespace agent::pkg::sync_agent::bench {

// Opens the stream to `cp` with a fake access secret; `dir` holds the CA
// file the connection reads.
platform::Result<std::shared_ptr<event::stream::Stream>> OpenStream(
    const test::bench::ControlPlaneProcess& cp, const std::string& dir,
    const platform::log_::Logger& log);

// The logger of the benchmarks: warnings and errors on standard error.
platform::log_::Logger QuietLogger();

}  // namespace agent::pkg::sync_agent::bench

#endif  // AGENT_PKG_SYNC_AGENT_BENCH_EVENT_STREAM_H_
