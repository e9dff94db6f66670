#ifndef PLATFORM_LOG_KV_ROOT_H_
#define PLATFORM_LOG_KV_ROOT_H_

// The process-wide key/value logger of the controller framework. Packages
// take loggers from it while they initialise, before the process has built
// its real logger; those loggers start discarding and begin writing to the
// installed logger as soon as SetProcessKVLogger is called, with the names
// and values they were derived with.

#include "platform/log/kv.h"

namespace platform::log_ {

// Installs `logger` as the target of every logger handed out by
// ProcessKVLogger, earlier or later. May be called again to replace it.
void SetProcessKVLogger(const KVLogger& logger);

// A logger that forwards to the installed logger (and discards while none
// is installed).
KVLogger ProcessKVLogger();

}  // namespace platform::log_

#endif  // PLATFORM_LOG_KV_ROOT_H_
