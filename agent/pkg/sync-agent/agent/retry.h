#ifndef AGENT_PKG_SYNC_AGENT_AGENT_RETRY_H_
#define AGENT_PKG_SYNC_AGENT_AGENT_RETRY_H_

// The sync agent's retried reconciles: a bounded queue of requests, each
// reconciled again with exponential back-off, one retry at a time.

#include <functional>
#include <memory>

#include "agent/pkg/sync-agent/config/config.h"
#include "platform/backoff/backoff.h"
#include "platform/chan/channel.h"
#include "platform/context/context.h"
#include "platform/log/logger.h"
#include "platform/manager/controller.h"
#include "platform/status/status.h"

namespace agent::pkg::sync_agent::agent {

using Duration = platform::backoff::Duration;
using platform::manager::Request;

// A reconcile to retry; zero durations mean the configured defaults.
struct ReconcileRetryReq {
  Request reconcile_req;
  Duration retry_interval{0};
  Duration retry_duration{0};
};

class RetryDispatcher {
 public:
  // One reconcile of a request; its error asks for another attempt.
  using ReconcileFunc = std::function<platform::Status(const platform::Context&, const Request&)>;

  // Queues at most `capacity` requests. Retries wait `initial_interval`
  // first, 1.5 times more each time (±25 %), up to the request's interval
  // and for at most its duration, else `agent_config`'s
  // reconcile_retry_interval and reconcile_retry_duration, read when the
  // retry starts.
  RetryDispatcher(platform::log_::Logger log, size_t capacity, Duration initial_interval,
                  std::shared_ptr<config::AgentConfig> agent_config, ReconcileFunc reconcile);

  // Queues `req` without waiting: a full queue drops it (logged), since it
  // already holds retries that reconcile the same observer set.
  void Trigger(const ReconcileRetryReq& req);
  // Queues `req`, waiting for room until `ctx` ends; false when it ended.
  bool Queue(const ReconcileRetryReq& req, const platform::Context& ctx);
  // Takes the queued requests until `ctx` ends and retries each on a thread
  // of its own, one at a time: a request that arrives while one runs is
  // dropped (logged), one without a namespace or name refused. Returns once
  // the running retry, which ends with `ctx`, has returned; always OK.
  platform::Status Run(const platform::Context& ctx);

 private:
  platform::log_::Logger log_;
  Duration initial_interval_;
  std::shared_ptr<config::AgentConfig> agent_config_;
  ReconcileFunc reconcile_;
  platform::Channel<ReconcileRetryReq> queue_;
};

// "{Namespace:<ns> Name:<name>}", a request as the retry log lines name it.
std::string RequestText(const Request& r);

}  // namespace agent::pkg::sync_agent::agent

#endif  // AGENT_PKG_SYNC_AGENT_AGENT_RETRY_H_
