#ifndef LOGCONFIG_CONFIG_H_
#define LOGCONFIG_CONFIG_H_

// The log section of the configuration: the level and the record layout of
// the process logger, with their options "log-level" and "log-format".

#include <memory>
#include <string>
#include <string_view>

#include "platform/flags/flagset.h"
#include "platform/log/format.h"
#include "platform/log/level.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"

namespace logconfig {

// The option value of a level (type name "level"): any level name in any
// case; shows as the level's name.
class LevelValue : public platform::flags::Value {
 public:
  explicit LevelValue(platform::log_::Level* target) : p_(target) {}
  platform::Status Set(std::string_view text) override;
  std::string String() const override;
  std::string_view Type() const override { return "level"; }

 private:
  platform::log_::Level* p_;
};

// The option value of a layout (type name "format"): "auto", "json" or
// "text" in any case, stored in lower case.
class FormatValue : public platform::flags::Value {
 public:
  explicit FormatValue(std::string* target) : p_(target) {}
  platform::Status Set(std::string_view text) override;
  std::string String() const override { return *p_; }
  std::string_view Type() const override { return "format"; }

 private:
  std::string* p_;
};

// The layout a format value stands for: "json" is JSON, "auto" is text when
// standard output is a terminal (tested at each call) and JSON otherwise,
// anything else is text.
platform::log_::Format Formatter(std::string_view format);

struct Config {
  platform::log_::Level level = platform::log_::Level::kInfo;
  std::string format = "auto";

  // Sets the level or the format as the options would; errors as theirs.
  platform::Status SetLevel(std::string_view text) { return LevelValue(&level).Set(text); }
  platform::Status SetFormat(std::string_view text) { return FormatValue(&format).Set(text); }

  // The option set "log": log-level and log-format bound to this record,
  // which is first reset to info and "auto".
  platform::flags::FlagSet Flags();

  // A new logger writing to standard output at this level and layout.
  platform::log_::Logger Logger() const;
};

}  // namespace logconfig

#endif  // LOGCONFIG_CONFIG_H_
