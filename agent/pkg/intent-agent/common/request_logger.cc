#include "agent/pkg/intent-agent/common/request_logger.h"

#include <memory>
#include <utility>

#include "platform/duration/duration.h"
#include "platform/log/kv_root.h"
#include "platform/manager/kv_sink.h"

namespace agent::pkg::intent_agent::common {
namespace {
const char kLoggerKey = 0;
}  // namespace

platform::Context LoggerIntoContext(const platform::Context& ctx,
                                    const platform::manager::Logger& log) {
  return ctx.WithValue(&kLoggerKey, std::make_shared<platform::manager::Logger>(log));
}

platform::manager::Logger LoggerFromContext(const platform::Context& ctx) {
  if (auto log = ctx.ValueAs<platform::manager::Logger>(&kLoggerKey)) return *log;
  return platform::manager::Logger(
      platform::manager::NewKVLogSink(platform::log_::ProcessKVLogger()));
}

platform::manager::Logger RequestLogger(const platform::manager::Logger& base,
                                        const platform::manager::Request& req) {
  return base.WithValues({{"intent", req.String()}, {"intentID", req.name}});
}

ReconcileTrace::ReconcileTrace(platform::manager::Logger log)
    : log_(std::move(log)), start_(std::chrono::steady_clock::now()) {
  log_.Debug("reconcile called");
}

ReconcileTrace::~ReconcileTrace() {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_);
  log_.Debug("reconcile done", {{"duration", platform::duration::FormatDuration(d)}});
}

}  // namespace agent::pkg::intent_agent::common
