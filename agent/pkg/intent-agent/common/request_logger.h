#ifndef AGENT_PKG_INTENT_AGENT_COMMON_REQUEST_LOGGER_H_
#define AGENT_PKG_INTENT_AGENT_COMMON_REQUEST_LOGGER_H_

// The logger of one intent reconcile, carried in the call context so that
// the operations a reconcile calls log with its fields.

#include <chrono>

#include "platform/context/context.h"
#include "platform/log/kv.h"
#include "platform/manager/event.h"

namespace agent::pkg::intent_agent::common {

// `ctx` carrying `log`.
platform::Context LoggerIntoContext(const platform::Context& ctx,
                                    const platform::log_::KVLogger& log);

// The logger `ctx` carries, else the process's framework logger.
platform::log_::KVLogger LoggerFromContext(const platform::Context& ctx);

// `base` with "intent" (the request's key) and "intentID" (its name).
platform::log_::KVLogger RequestLogger(const platform::log_::KVLogger& base,
                                       const platform::manager::Request& req);

// Logs "reconcile called" when made and "reconcile done" with "duration"
// when destroyed, both at verbosity 1, so every way out is covered.
class ReconcileTrace {
 public:
  explicit ReconcileTrace(platform::log_::KVLogger log);
  ReconcileTrace(const ReconcileTrace&) = delete;
  ReconcileTrace& operator=(const ReconcileTrace&) = delete;
  ~ReconcileTrace();

 private:
  platform::log_::KVLogger log_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace agent::pkg::intent_agent::common

#endif  // AGENT_PKG_INTENT_AGENT_COMMON_REQUEST_LOGGER_H_
