#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_FIELDLOG_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_FIELDLOG_H_

// The field logger that the control-plane connection code writes through: a
// record is a level, a message and named fields; deriving a logger with a
// field leaves the parent unchanged.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace extension_framework::pkg::pelagon {

enum class Level { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

struct Field {
  std::string key;
  std::string value;
};
using Fields = std::vector<Field>;

class FieldLogger {
 public:
  virtual ~FieldLogger() = default;
  // A logger whose records also carry `fields` (a key already present is
  // replaced).
  virtual std::shared_ptr<const FieldLogger> WithFields(Fields fields) const = 0;
  // Writes one record with the logger's fields plus `extra`.
  virtual void Log(Level level, std::string_view msg, const Fields& extra = {}) const = 0;

  std::shared_ptr<const FieldLogger> WithField(std::string key, std::string value) const {
    return WithFields({{std::move(key), std::move(value)}});
  }
  void Info(std::string_view msg, const Fields& extra = {}) const { Log(Level::kInfo, msg, extra); }
  void Warn(std::string_view msg, const Fields& extra = {}) const { Log(Level::kWarn, msg, extra); }
  void Error(std::string_view msg, const Fields& extra = {}) const {
    Log(Level::kError, msg, extra);
  }
};
using LoggerPtr = std::shared_ptr<const FieldLogger>;

// A logger writing key=value text lines to `out` (which must outlive it) at
// `level` and below.
LoggerPtr NewTextLogger(std::ostream& out, Level level);
// A logger that drops every record.
LoggerPtr NewDiscardLogger();

// One record as a capturing logger kept it.
struct Record {
  Level level;
  std::string msg;
  Fields fields;
  // The value of `key`, or "" when the record lacks it.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
};

// A logger that keeps every record in memory, for tests; derived loggers
// share the store. Safe from any thread.
class CapturingLogger;
std::shared_ptr<CapturingLogger> NewCapturingLogger();
class CapturingLogger : public FieldLogger {
 public:
  // Every record written so far through this logger or one derived from it.
  virtual std::vector<Record> Records() const = 0;
  // Records whose message is `msg`.
  std::vector<Record> WithMessage(std::string_view msg) const;
};

}  // namespace extension_framework::pkg::pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_FIELDLOG_H_
