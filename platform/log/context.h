#ifndef PLATFORM_LOG_CONTEXT_H_
#define PLATFORM_LOG_CONTEXT_H_

// A logger carried in a call context, so that the operations a caller runs
// log with its fields. Each logger type has its own slot.
//
//   platform::Context c = log_::WithLogger(ctx, log.WithField("run", name));
//   if (auto l = log_::LoggerFrom<log_::Logger>(c)) l->Info("...");

#include <memory>
#include <utility>

#include "platform/context/context.h"

namespace platform::log_ {

namespace internal_context {
// The address that keys the slot of logger type `L`.
template <typename L>
inline constexpr char kLoggerKey = 0;
}  // namespace internal_context

// `ctx` carrying `logger` in the slot of its type.
template <typename L>
Context WithLogger(const Context& ctx, L logger) {
  return ctx.WithValue(&internal_context::kLoggerKey<L>,
                       std::make_shared<const L>(std::move(logger)));
}

// The logger of type `L` that `ctx` carries, or nullptr.
template <typename L>
std::shared_ptr<const L> LoggerFrom(const Context& ctx) {
  return ctx.ValueAs<L>(&internal_context::kLoggerKey<L>);
}

}  // namespace platform::log_

#endif  // PLATFORM_LOG_CONTEXT_H_
