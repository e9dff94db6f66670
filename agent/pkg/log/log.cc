#include "agent/pkg/log/log.h"

#include <memory>

namespace agent::pkg::log_ {
namespace {

// The private key under which contexts carry the logger.
struct ctxLoggerMarker {};
const ctxLoggerMarker ctxLoggerKey{};

}  // namespace

platform::Context NewContext(const platform::Context& ctx, const platform::log_::Logger& logger) {
  return ctx.WithValue(&ctxLoggerKey, std::make_shared<const platform::log_::Logger>(logger));
}

platform::log_::Logger FromContext(const platform::Context& ctx) {
  auto logger = ctx.ValueAs<platform::log_::Logger>(&ctxLoggerKey);
  return logger ? *logger : platform::log_::StandardLogger();
}

}  // namespace agent::pkg::log_
