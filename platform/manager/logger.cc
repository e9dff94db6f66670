/*
 * Turns log calls into records for a sink. Info, Debug and Error all go through Write, which puts
 * the logger's own values ahead of the call's fields. Child loggers are copies that share their
 * parent's sink, and the two sinks here print text lines or keep records in memory.
 */
#include "platform/manager/logger.h"

#include <cstdio>
#include <mutex>

namespace platform::manager {
namespace {

class StderrSink : public LogSink {
 public:
  // Level, name, message, error and fields make one line: name "cache", message "synced" and field
  // kind=Pod give INFO cache synced kind="Pod".
  void Log(LogLevel level, const std::string& name, const std::string& msg, const Status& err,
           const LogFields& fields) override {
    std::string line = level == LogLevel::kError  ? "ERROR "
                       : level == LogLevel::kInfo ? "INFO "
                                                  : "DEBUG ";
    if (!name.empty()) line += name + " ";
    line += msg;
    if (!err.ok()) line += " error=\"" + err.message() + "\"";
    for (const auto& [k, v] : fields) line += " " + k + "=\"" + v + "\"";
    line += "\n";
    // Static, so shared by all instances: each default-constructed Logger has a sink of its own,
    // yet their lines must not interleave.
    static std::mutex mu;
    std::lock_guard<std::mutex> l(mu);
    std::fputs(line.c_str(), stderr);
  }
};

}  // namespace

Logger::Logger() : sink_(std::make_shared<StderrSink>()) {}

Logger Logger::WithName(const std::string& name) const {
  Logger l = *this;
  // "a" then "b" gives "a.b"; an unnamed parent adds no leading dot.
  l.name_ = name_.empty() ? name : name_ + "." + name;
  return l;
}

Logger Logger::WithValues(const LogFields& fields) const {
  Logger l = *this;
  // Appends without replacing, so a repeated key appears twice.
  l.values_.insert(l.values_.end(), fields.begin(), fields.end());
  return l;
}

void Logger::Write(LogLevel level, const std::string& msg, const Status& err,
                   const LogFields& fields) const {
  // A logger built on a null sink drops its records.
  if (!sink_) return;
  if (values_.empty()) {
    sink_->Log(level, name_, msg, err, fields);
    return;
  }
  // Merged in a copy, leaving values_ as it was for the next record.
  LogFields all = values_;
  all.insert(all.end(), fields.begin(), fields.end());
  sink_->Log(level, name_, msg, err, all);
}

void Logger::Info(const std::string& msg, const LogFields& fields) const {
  Write(LogLevel::kInfo, msg, Status(), fields);
}
void Logger::Debug(const std::string& msg, const LogFields& fields) const {
  Write(LogLevel::kDebug, msg, Status(), fields);
}
void Logger::Error(const Status& err, const std::string& msg, const LogFields& fields) const {
  Write(LogLevel::kError, msg, err, fields);
}

void MemoryLogSink::Log(LogLevel level, const std::string& name, const std::string& msg,
                        const Status& err, const LogFields& fields) {
  std::lock_guard<std::mutex> l(mu_);
  records_.push_back({level, name, msg, err.message(), fields});
}

std::vector<MemoryLogSink::Record> MemoryLogSink::records() const {
  // The copy is made under the lock, so callers can walk it while others log.
  std::lock_guard<std::mutex> l(mu_);
  return records_;
}

std::vector<std::string> MemoryLogSink::messages() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.msg);
  return out;
}

}  // namespace platform::manager
