#ifndef LOG_PKG_LOGR_LOGRUS_LOGRUS_H_
#define LOG_PKG_LOGR_LOGRUS_LOGRUS_H_

// The bridge from key/value logging onto the structured logger: the
// controller framework and every key/value user write through it into the
// process's one record stream.
//
// Verbosity V maps to the level info + V (V 0 info, 1 debug, 2 and more
// trace). A logger name becomes the field "component"; a nested name
// replaces the outer one. Malformed pairs never fail the caller: the fault is
// written as its own error record "error from handling fields" and the
// message is still written with the pairs read so far.

#include "platform/log/kv.h"
#include "platform/log/logger.h"

namespace log_::pkg::logr::logrus {

// A key/value logger at verbosity 0 over `parent` (its output, level,
// layout and fields); the bridge itself adds no fields.
platform::log_::KVLogger LogrusLogger(const platform::log_::Logger& parent);

}  // namespace log_::pkg::logr::logrus

#endif  // LOG_PKG_LOGR_LOGRUS_LOGRUS_H_
