#ifndef PLATFORM_LOG_LEVEL_H_
#define PLATFORM_LOG_LEVEL_H_

// Severity levels of log records, most severe first. A logger at level L
// writes the records whose level number is at most L.

#include <cstdint>
#include <string_view>

#include "platform/status/status.h"

namespace platform::log_ {

enum class Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown"
// for a number outside 0 to 6.
std::string_view LevelName(Level level);

// Parses a level name in any case ("warn" and "warning" both mean kWarn).
// Fails with `not a valid log level: "<text>"`.
Result<Level> ParseLevel(std::string_view text);

}  // namespace platform::log_

#endif  // PLATFORM_LOG_LEVEL_H_
