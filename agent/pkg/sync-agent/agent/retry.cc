/*
 * Takes reconcile requests from a bounded queue and runs them one at a time, each retried with a
 * growing back-off until it succeeds or its time is up. The receiving loop stays free while a run
 * is under way on a second thread, so requests that arrive meanwhile are taken off the queue and
 * ignored instead of piling up. A busy flag shared by the two threads decides which of the two
 * happens.
 */
#include "agent/pkg/sync-agent/agent/retry.h"

#include <atomic>
#include <thread>

#include "platform/duration/duration.h"

namespace agent::pkg::sync_agent::agent {

using platform::Context;
using platform::Status;

namespace {}  // namespace

std::string RequestText(const Request& r) {
  return "{Namespace:" + r.namespace_ + " Name:" + r.name + "}";
}

RetryDispatcher::RetryDispatcher(platform::log_::Logger log, size_t capacity,
                                 Duration initial_interval,
                                 std::shared_ptr<config::AgentConfig> agent_config,
                                 ReconcileFunc reconcile)
    : log_(std::move(log)),
      initial_interval_(initial_interval),
      agent_config_(std::move(agent_config)),
      reconcile_(std::move(reconcile)),
      queue_(capacity) {}

// Does not wait for room: with a full queue the request is lost and only the warning tells of it.
void RetryDispatcher::Trigger(const ReconcileRetryReq& req) {
  if (!queue_.TrySend(ReconcileRetryReq(req))) {
    log_.Warnf("reconcile-retry: queue full, request %s dropped",
               RequestText(req.reconcile_req).c_str());
  }
}

// Hands the context to the send and returns its result, so the caller learns whether the request
// was queued; nothing is logged here.
bool RetryDispatcher::Queue(const ReconcileRetryReq& req, const Context& ctx) {
  return queue_.Send(ReconcileRetryReq(req), ctx);
}

Status RetryDispatcher::Run(const Context& ctx) {
  std::atomic<bool> busy{false};
  std::thread running;
  while (true) {
    auto req = queue_.Receive(ctx);
    if (!req) break;
    // The exchange tests and claims the flag in one step; only the run's end gives it back.
    if (busy.exchange(true)) {
      log_.Infof("reconcile-retry: concurrent request %s is ignored",
                 RequestText(req->reconcile_req).c_str());
      continue;
    }
    // Assigning to a std::thread that is still joinable ends the process. The flag was free, so
    // the previous run is at its very end and this join is short.
    if (running.joinable()) running.join();
    // The request is copied because the loop's own goes with this pass. The context and the flag
    // are held by reference, which is sound because Run joins the thread before it returns.
    running = std::thread([this, &ctx, &busy, r = *req] {
      // Frees the flag on every way out, the early return for an invalid request included.
      struct Release {
        std::atomic<bool>& b;
        ~Release() { b = false; }
      } release{busy};
      if (r.reconcile_req.namespace_.empty() || r.reconcile_req.name.empty()) {
        log_.Errorf("reconcile-retry: invalid reconcile retry request %s",
                    RequestText(r.reconcile_req).c_str());
        return;
      }
      // Zero in the request means the agent's configured value, which is read when the run starts.
      Duration duration =
          r.retry_duration != Duration::zero()
              ? r.retry_duration
              : std::chrono::duration_cast<Duration>(agent_config_->reconcile_retry_duration);
      Duration interval =
          r.retry_interval != Duration::zero()
              ? r.retry_interval
              : std::chrono::duration_cast<Duration>(agent_config_->reconcile_retry_interval);
      log_.Infof("reconcile-retry: start expBackoff with duration %s and interval %s for req %s",
                 platform::duration::FormatDuration(duration).c_str(),
                 platform::duration::FormatDuration(interval).c_str(),
                 RequestText(r.reconcile_req).c_str());
      // The interval is the ceiling of the waits, not their fixed length: from an initial 2 s they
      // grow to 3 s and 4.5 s, before randomization, until it is reached. The duration bounds the
      // whole run.
      platform::backoff::BackOff b(platform::backoff::Policy{.initial_interval = initial_interval_,
                                                             .multiplier = 1.5,
                                                             .max_interval = interval,
                                                             .max_elapsed = duration,
                                                             .randomization = 0.25});
      Status s = platform::backoff::Retry(
          ctx, b, [&]() -> Status { return reconcile_(ctx, r.reconcile_req); });
      if (s.ok()) {
        log_.Infof("reconcile-retry: successfully finished for req  %s",
                   RequestText(r.reconcile_req).c_str());
      } else {
        log_.Errorf("reconcile-retry: could not finish due to error %s for req  %s",
                    s.message().c_str(), RequestText(r.reconcile_req).c_str());
      }
    });
  }
  // Waits for the last run, which still uses the flag and the context; destroying a joinable
  // thread would also end the process.
  if (running.joinable()) running.join();
  return {};
}

}  // namespace agent::pkg::sync_agent::agent
