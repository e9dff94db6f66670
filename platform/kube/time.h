#ifndef PLATFORM_KUBE_TIME_H_
#define PLATFORM_KUBE_TIME_H_

// Time text of the API: metav1.Time is RFC 3339 in UTC with whole seconds
// ("2026-01-02T15:04:05Z"), metav1.MicroTime the same with six fraction
// digits. Durations (metav1.Duration) use the Go duration text of
// platform/flags/duration.

#include <chrono>
#include <string>

#include "platform/status/status.h"

namespace platform::kube {

using Time = std::chrono::system_clock::time_point;

std::string FormatTime(Time t);
std::string FormatMicroTime(Time t);
// Any RFC 3339 text (offsets and fractions allowed).
Result<Time> ParseTime(const std::string& text);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_TIME_H_
