/*
 * Turns option text into a log level and layout, and builds a logger from them. The option values
 * write through pointers into the Config, so parsing changes it directly and a later Logger() call
 * picks up the result. Text that is rejected leaves the previous value in place.
 */
#include "logconfig/config.h"

#include <unistd.h>

#include "platform/strings/strings.h"

namespace logconfig {

using platform::Status;
using platform::log_::Format;

Status LevelValue::Set(std::string_view text) {
  auto level = platform::log_::ParseLevel(text);
  if (!level.ok()) return level.status();
  *p_ = *level;
  return Status();
}

std::string LevelValue::String() const { return std::string(platform::log_::LevelName(*p_)); }

Status FormatValue::Set(std::string_view text) {
  std::string lower = platform::strings::Lower(text);
  if (lower != "auto" && lower != "json" && lower != "text") {
    return Status::Error("must be \"json\" or \"text\"");
  }
  *p_ = std::move(lower);
  return Status();
}

Format Formatter(std::string_view format) {
  if (format == "auto") return isatty(STDOUT_FILENO) ? Format::kText : Format::kJSON;
  if (format == "json") return Format::kJSON;
  return Format::kText;
}

platform::flags::FlagSet Config::Flags() {
  platform::flags::FlagSet set("log");
  level = platform::log_::Level::kInfo;
  format = "auto";
  // The set's values keep pointers to level and format, so this Config must outlive the set and
  // stay at the same address.
  set.Var(std::make_unique<LevelValue>(&level), "log-level",
          "Log level (\"debug\", \"info\", \"warn\", or \"error\").");
  set.Var(std::make_unique<FormatValue>(&format), "log-format",
          "Log format (\"json\", \"text\", or \"auto\").");
  return set;
}

platform::log_::Logger Config::Logger() const {
  return platform::log_::Logger(platform::log_::StdoutOutput(), level, Formatter(format));
}

}  // namespace logconfig
