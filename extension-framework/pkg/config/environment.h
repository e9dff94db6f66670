#ifndef EXTENSION_FRAMEWORK_PKG_CONFIG_ENVIRONMENT_H_
#define EXTENSION_FRAMEWORK_PKG_CONFIG_ENVIRONMENT_H_

// Every option can also come from the environment: PELAGON_ followed by the
// option name in upper case with "-" as "_" (PELAGON_CONNECT_TIMEOUT).

#include <string>
#include <string_view>

#include "platform/flags/flagset.h"
#include "platform/status/status.h"

namespace extension_framework::pkg::config {

// The prefix of the option variables, without its underscore.
inline constexpr std::string_view kEnvironmentPrefix = "PELAGON";

// The variable that can set option `name`.
std::string EnvironmentVariable(std::string_view name);

// Gives every option of `flags` its final value, in name order: the value
// from the command line; else the variable's value when it is set, not
// empty and parses; else the default. Every option is set afterwards (so a
// deprecated option prints its line). Fails with "nil flags" without a set.
platform::Status ApplyEnvironment(platform::flags::FlagSet* flags);

}  // namespace extension_framework::pkg::config

#endif  // EXTENSION_FRAMEWORK_PKG_CONFIG_ENVIRONMENT_H_
