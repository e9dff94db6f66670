#ifndef PLATFORM_DURATION_DURATION_H_
#define PLATFORM_DURATION_DURATION_H_

// Durations in the text form operators already use for the agent's options:
// "300ms", "1.5h", "2h45m", "0".

#include <chrono>
#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace platform::duration {

// Parses a signed sequence of decimal numbers, each with an optional fraction
// and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"). "0" alone needs no
// unit. Values beyond the range of int64 nanoseconds are errors.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The canonical text of a duration: "1h2m3.5s", "1.5s", "500ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace platform::duration

#endif  // PLATFORM_DURATION_DURATION_H_
