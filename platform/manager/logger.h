#ifndef PLATFORM_MANAGER_LOGGER_H_
#define PLATFORM_MANAGER_LOGGER_H_

// The key/value logger the controller framework logs through. The process
// routes it into its structured logger by installing a sink; without one,
// records go to standard error as text.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/status/status.h"

namespace platform::manager {

using LogFields = std::vector<std::pair<std::string, std::string>>;

enum class LogLevel { kDebug, kInfo, kError };

class LogSink {
 public:
  virtual ~LogSink() = default;
  // `name` is the dot-joined logger name; `err` is OK for records without one.
  virtual void Log(LogLevel level, const std::string& name, const std::string& msg,
                   const Status& err, const LogFields& fields) = 0;
};

class Logger {
 public:
  // A logger writing text to standard error.
  Logger();
  explicit Logger(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {}

  // A child whose name is this one's, a dot and `name`.
  Logger WithName(const std::string& name) const;
  // A child that adds `fields` to every record.
  Logger WithValues(const LogFields& fields) const;

  void Info(const std::string& msg, const LogFields& fields = {}) const;
  void Debug(const std::string& msg, const LogFields& fields = {}) const;
  void Error(const Status& err, const std::string& msg, const LogFields& fields = {}) const;

  const std::string& name() const { return name_; }
  const std::shared_ptr<LogSink>& sink() const { return sink_; }

 private:
  void Write(LogLevel level, const std::string& msg, const Status& err,
             const LogFields& fields) const;
  std::shared_ptr<LogSink> sink_;
  std::string name_;
  LogFields values_;
};

// A sink that keeps every record, for tests.
class MemoryLogSink : public LogSink {
 public:
  struct Record {
    LogLevel level;
    std::string name;
    std::string msg;
    std::string err;
    LogFields fields;
  };
  void Log(LogLevel level, const std::string& name, const std::string& msg, const Status& err,
           const LogFields& fields) override;
  std::vector<Record> records() const;
  // Messages in order.
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_LOGGER_H_
