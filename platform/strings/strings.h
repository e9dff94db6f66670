#ifndef PLATFORM_STRINGS_STRINGS_H_
#define PLATFORM_STRINGS_STRINGS_H_

// Small text helpers the agent's packages share. All of them treat text as
// bytes: only ASCII letters and ASCII white space are special.

#include <cstdarg>
#include <optional>
#include <string>
#include <string_view>

namespace platform::strings {

// `s` with ASCII upper-case letters made lower-case.
std::string Lower(std::string_view s);

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f,
// \r).
std::string Trim(std::string_view s);

// Whether `a` and `b` are equal but for the case of ASCII letters.
bool EqualFold(std::string_view a, std::string_view b);

// `s` in double quotes for messages: quotes and backslashes escaped, \n, \r
// and \t as such, other control bytes and bytes outside ASCII as \xNN.
std::string Quote(std::string_view s);

// `fmt` filled in from the arguments as printf fills it; empty when they do
// not format (an encoding error).
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The same over a va_list (left unused for the caller); nullopt when the
// arguments do not format, for callers that must tell that from "".
std::optional<std::string> VSprintf(const char* fmt, va_list args);

}  // namespace platform::strings

#endif  // PLATFORM_STRINGS_STRINGS_H_
