#ifndef PLATFORM_LOG_LOGGER_H_
#define PLATFORM_LOG_LOGGER_H_

// The structured, field-based logger. A Logger is a cheap, copyable handle:
// an output, a level, a record layout and a set of named fields. Deriving a
// logger with more fields leaves the parent unchanged, so loggers are shared
// freely between threads. A record below the logger's level costs one
// comparison: nothing is formatted.
//
//   auto log = base.WithField("component", "sync-agent");
//   log.Info("started");
//   log.WithError(status).Error("send failed");
//   log.Debugf("observers: %zu", n);

#include <cstdarg>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/format.h"
#include "platform/log/level.h"
#include "platform/log/output.h"
#include "platform/log/value.h"
#include "platform/status/status.h"

namespace platform::log_ {

class LineWriter;

class Logger {
 public:
  // The standard logger: standard error, text, level info.
  Logger();
  Logger(std::shared_ptr<Output> output, Level level, Format format);

  Level level() const { return level_; }
  Format format() const { return format_; }
  const std::shared_ptr<Output>& output() const { return output_; }
  // The logger's fields in the order they were added.
  std::span<const Field> fields() const;

  // Whether a record at `level` would be written.
  bool Enabled(Level level) const {
    return static_cast<uint32_t>(level) <= static_cast<uint32_t>(level_);
  }

  // A logger with one more field (replacing a field of the same name).
  Logger WithField(std::string_view key, Value value) const;
  // A logger with more fields.
  Logger WithFields(std::span<const Field> fields) const;
  // A logger with the field "error" set to `err`.
  Logger WithError(const Status& err) const;

  // Writes a record at `level` (nothing when the level is off).
  void Log(Level level, std::string_view msg) const {
    if (Enabled(level)) Write(level, msg);
  }
  void Logf(Level level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));

  void Trace(std::string_view msg) const { Log(Level::kTrace, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarn, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  void Tracef(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Debugf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Infof(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Warnf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Errorf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  // Writes a fatal record and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg) const;
  // Writes a panic record and throws std::runtime_error with `msg`.
  [[noreturn]] void Panic(std::string_view msg) const;

  // A writer whose every line becomes a record at `level`, with this
  // logger's fields.
  LineWriter Writer(Level level) const;

 private:
  void Write(Level level, std::string_view msg) const;
  void VLogf(Level level, const char* fmt, va_list args) const;

  std::shared_ptr<Output> output_;
  Level level_ = Level::kInfo;
  Format format_ = Format::kText;
  std::shared_ptr<const std::vector<Field>> fields_;
};

// The process-wide standard logger (standard error, text, info).
const Logger& StandardLogger();

// Turns written text into one record per line. Not thread-safe: one writer
// per producer.
class LineWriter {
 public:
  LineWriter(Logger logger, Level level) : logger_(std::move(logger)), level_(level) {}
  LineWriter(LineWriter&&) = default;
  LineWriter& operator=(LineWriter&&) = default;
  // Flushes a last unterminated line.
  ~LineWriter() { Close(); }

  // Writes `text`; every complete line becomes a record.
  void Write(std::string_view text);
  // Writes what is left of an unterminated line; further writes are dropped.
  void Close();

 private:
  Logger logger_;
  Level level_;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace platform::log_

#endif  // PLATFORM_LOG_LOGGER_H_
