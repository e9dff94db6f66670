#ifndef PLATFORM_MANAGER_KV_SINK_H_
#define PLATFORM_MANAGER_KV_SINK_H_

// Routes the framework's log records into the process's key/value logger.

#include <memory>

#include "platform/log/kv.h"
#include "platform/manager/logger.h"

namespace platform::manager {

// A sink writing every record to `logger`: names are joined onto it, fields
// become key/value pairs, debug records go out at verbosity 1.
std::shared_ptr<LogSink> NewKVLogSink(platform::log_::KVLogger logger);

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_KV_SINK_H_
