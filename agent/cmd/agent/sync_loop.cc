#include "agent/cmd/agent/sync_loop.h"

#include <chrono>

#include "agent/pkg/event/stream/stream.h"
#include "platform/rpc/call.h"
#include "platform/thread/close_on_done.h"

namespace agent::cmd::agent {

namespace {

// A run that ended because the control plane went away: its end of stream,
// the stream's own write time-out (it stopped reading), or a stream
// cancelled while the run was not (a proxy resetting it). Each is repaired
// by another run; restarting the process would not help.
bool StreamEnded(const platform::Status& s, const platform::Context& run_ctx) {
  if (s == platform::rpc::EndOfStream()) return true;
  if (s.Find<pkg::event::stream::WriteTimeoutError>() != nullptr) return true;
  return platform::rpc::CodeOf(s) == grpc::StatusCode::CANCELLED && !run_ctx.Done();
}

}  // namespace

platform::Status RunSyncLoop(const platform::Context& mgr_ctx, const platform::Context& detach_ctx,
                             std::shared_ptr<pkg::sync_agent::agent::SyncAgent> agent,
                             std::function<void()> close_stream,
                             const platform::log_::Logger& log) {
  auto [run_ctx, cancel_run] = platform::WithCancel(detach_ctx);
  auto on_stop = mgr_ctx.OnDone(cancel_run);
  platform::thread::CloseOnDone closer(mgr_ctx, close_stream);
  while (true) {
    platform::Status s = agent->Run(run_ctx);
    if (s.ok()) {
      if (run_ctx.Done()) return {};
      continue;
    }
    // Read before the pause: a cancel after it is not the stream's.
    const bool ended = StreamEnded(s, run_ctx);
    log.WithError(s).Errorf("agent error in main %s", s.message().c_str());
    if (run_ctx.WaitFor(std::chrono::seconds(1))) return {};
    if (ended) continue;
    return s;
  }
}

}  // namespace agent::cmd::agent
