/*
 * Turns key/value log calls into records of the structured logger. Verbosity picks a level, loose
 * value pairs become fields, and the wrapped logger writes the result. Deriving a name or values
 * builds a new sink around a derived logger, so loggers already handed out keep their own fields.
 */
#include "log/pkg/logr/logrus/logrus.h"

#include <algorithm>
#include <string>
#include <vector>

namespace log_::pkg::logr::logrus {
namespace {

using platform::Status;
using platform::log_::Field;
using platform::log_::KVSink;
using platform::log_::Level;
using platform::log_::Logger;
using platform::log_::Value;

// Clamping keeps the sum within the three levels from info on: -1 counts as 0, and 5 as 2, which
// is trace.
Level LevelFor(int v) {
  return static_cast<Level>(static_cast<uint32_t>(Level::kInfo) + std::clamp(v, 0, 2));
}

// The sink of the bridge; immutable, each derivation makes a new one.
class LogrusWrapper : public KVSink {
 public:
  explicit LogrusWrapper(Logger logger) : logger_(std::move(logger)) {}

  bool Enabled(int v) const override { return logger_.Enabled(LevelFor(v)); }

  void Info(int v, std::string_view msg, std::span<const Value> kv) const override {
    Level level = LevelFor(v);
    // Tested before the pairs are read, so a filtered message builds no fields and reports no pair
    // fault.
    if (!logger_.Enabled(level)) return;
    logger_.WithFields(HandleFields(kv)).Log(level, msg);
  }

  void Error(const Status& err, std::string_view msg, std::span<const Value> kv) const override {
    // The error is added after the pairs, so it replaces a caller's own "error" key.
    logger_.WithFields(HandleFields(kv)).WithError(err).Error(msg);
  }

  std::shared_ptr<const KVSink> WithName(std::string_view name) const override {
    return std::make_shared<LogrusWrapper>(logger_.WithField("component", Value(name)));
  }

  std::shared_ptr<const KVSink> WithValues(std::span<const Value> kv) const override {
    return std::make_shared<LogrusWrapper>(logger_.WithFields(HandleFields(kv)));
  }

 private:
  // Reads the pairs two at a time; a fault is reported as a record of its
  // own and the pairs before it are kept.
  std::vector<Field> HandleFields(std::span<const Value> kv) const {
    std::vector<Field> fields;
    fields.reserve(kv.size() / 2);
    Status fault;
    // The bound i + 1 copes with an empty span and keeps a lone last value from being read as a
    // key.
    for (size_t i = 0; i + 1 < kv.size(); i += 2) {
      if (!kv[i].is_text()) {
        fault = Status::Error("keys must be strings, got: " + std::string(kv[i].type_name()));
        break;
      }
      fields.push_back(Field{kv[i].text(), kv[i + 1]});
    }
    // A bad key takes precedence, so one call reports at most one fault.
    if (fault.ok() && kv.size() % 2 != 0) {
      fault = Status::Error("odd number of arguments passed as key-value pairs for logging");
    }
    if (!fault.ok()) logger_.WithError(fault).Error("error from handling fields");
    return fields;
  }

  Logger logger_;
};

}  // namespace

platform::log_::KVLogger LogrusLogger(const Logger& parent) {
  return platform::log_::KVLogger(std::make_shared<LogrusWrapper>(parent));
}

}  // namespace log_::pkg::logr::logrus
