#include "agent/pkg/log/log.h"

#include "platform/log/context.h"

namespace agent::pkg::log_ {

platform::Context NewContext(const platform::Context& ctx, const platform::log_::Logger& logger) {
  return platform::log_::WithLogger(ctx, logger);
}

platform::log_::Logger FromContext(const platform::Context& ctx) {
  auto logger = platform::log_::LoggerFrom<platform::log_::Logger>(ctx);
  return logger ? *logger : platform::log_::StandardLogger();
}

}  // namespace agent::pkg::log_
