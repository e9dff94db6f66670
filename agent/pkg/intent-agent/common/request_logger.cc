#include "agent/pkg/intent-agent/common/request_logger.h"

#include <memory>
#include <utility>

#include "platform/duration/duration.h"
#include "platform/log/context.h"
#include "platform/log/kv_root.h"

namespace agent::pkg::intent_agent::common {

platform::Context LoggerIntoContext(const platform::Context& ctx,
                                    const platform::log_::KVLogger& log) {
  return platform::log_::WithLogger(ctx, log);
}

platform::log_::KVLogger LoggerFromContext(const platform::Context& ctx) {
  if (auto log = platform::log_::LoggerFrom<platform::log_::KVLogger>(ctx)) return *log;
  return platform::log_::ProcessKVLogger();
}

platform::log_::KVLogger RequestLogger(const platform::log_::KVLogger& base,
                                       const platform::manager::Request& req) {
  return base.WithValues("intent", req.String(), "intentID", req.name);
}

ReconcileTrace::ReconcileTrace(platform::log_::KVLogger log)
    : log_(std::move(log)), start_(std::chrono::steady_clock::now()) {
  log_.V(1).Info("reconcile called");
}

ReconcileTrace::~ReconcileTrace() {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_);
  log_.V(1).Info("reconcile done", "duration", platform::duration::FormatDuration(d));
}

}  // namespace agent::pkg::intent_agent::common
