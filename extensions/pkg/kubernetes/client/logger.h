#ifndef EXTENSIONS_PKG_KUBERNETES_CLIENT_LOGGER_H_
#define EXTENSIONS_PKG_KUBERNETES_CLIENT_LOGGER_H_

// The field logger that the Kubernetes helpers write through. The owner
// supplies the sink (start-up bridges it into the process logger).

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace extensions::pkg::kubernetes::client {

using Fields = std::map<std::string, std::string>;

class LogSink {
 public:
  virtual ~LogSink() = default;
  // `level` is "debug", "info", "warning" or "error".
  virtual void Log(const std::string& level, const std::string& msg, const Fields& fields) = 0;
};

// A copyable logger carrying fields on every record.
class FieldLogger {
 public:
  FieldLogger() = default;
  explicit FieldLogger(std::shared_ptr<LogSink> sink) : sink_(std::move(sink)) {}

  FieldLogger WithField(const std::string& key, const std::string& value) const {
    FieldLogger l = *this;
    l.fields_[key] = value;
    return l;
  }
  void Info(const std::string& msg, const Fields& f = {}) const { Log("info", msg, f); }
  void Warn(const std::string& msg, const Fields& f = {}) const { Log("warning", msg, f); }
  void Error(const std::string& msg, const Fields& f = {}) const { Log("error", msg, f); }
  void Debug(const std::string& msg, const Fields& f = {}) const { Log("debug", msg, f); }

  bool valid() const { return sink_ != nullptr; }
  const Fields& fields() const { return fields_; }

 private:
  void Log(const char* level, const std::string& msg, const Fields& f) const {
    if (!sink_) return;
    Fields all = fields_;
    for (const auto& [k, v] : f) all[k] = v;
    sink_->Log(level, msg, all);
  }
  std::shared_ptr<LogSink> sink_;
  Fields fields_;
};

}  // namespace extensions::pkg::kubernetes::client

#endif  // EXTENSIONS_PKG_KUBERNETES_CLIENT_LOGGER_H_
