#ifndef PLATFORM_LOG_FORMAT_H_
#define PLATFORM_LOG_FORMAT_H_

// The two record layouts. Both put the time (RFC 3339), the level and the
// message beside the fields; a field that is itself called "time", "level"
// or "msg" is written as "fields.time" and so on, so it cannot hide them.
//
//   JSON: {"component":"sync","level":"info","msg":"started","time":"2026-01-02T03:04:05Z"}
//         one object per line, keys in name order.
//   Text: time="2026-01-02T03:04:05Z" level=info msg=started component=sync
//         the time first, then level and message, then the fields in name
//         order; values with blanks or special characters are quoted.

#include <chrono>
#include <span>
#include <string>

#include "platform/log/level.h"
#include "platform/log/value.h"

namespace platform::log_ {

enum class Format { kJSON, kText };

// One record with its trailing line break.
std::string FormatRecord(Format format, std::chrono::system_clock::time_point time, Level level,
                         std::string_view msg, std::span<const Field> fields);

// The RFC 3339 text of `time` in the local time zone, to the second.
std::string FormatRFC3339(std::chrono::system_clock::time_point time);

}  // namespace platform::log_

#endif  // PLATFORM_LOG_FORMAT_H_
