#ifndef AGENT_PKG_LOG_LOG_H_
#define AGENT_PKG_LOG_LOG_H_

// A structured logger carried in a call context, so that handlers log with
// the fields of the runnable that called them.

#include "platform/context/context.h"
#include "platform/log/logger.h"

namespace agent::pkg::log_ {

// A context that carries `logger`.
platform::Context NewContext(const platform::Context& ctx, const platform::log_::Logger& logger);

// The logger `ctx` carries, else the standard logger (standard error, text,
// info); never nothing.
platform::log_::Logger FromContext(const platform::Context& ctx);

}  // namespace agent::pkg::log_

#endif  // AGENT_PKG_LOG_LOG_H_
