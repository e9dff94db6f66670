#ifndef INFORMER_PKG_INTERNAL_LOGR_LOGGER_H_
#define INFORMER_PKG_INTERNAL_LOGR_LOGGER_H_

// The small key/value logger the informer writes through. Records go to a
// sink that the owner supplies (start-up bridges it into the process
// logger); a logger without a sink discards everything.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/status/status.h"

namespace informer::pkg::internal::logr {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Where records end up.
class Sink {
 public:
  virtual ~Sink() = default;
  // An information record at `verbosity` (0 is always shown).
  virtual void Info(int verbosity, const std::string& name, const std::string& msg,
                    const KeyValues& kv) = 0;
  // An error record.
  virtual void Error(const platform::Status& err, const std::string& name, const std::string& msg,
                     const KeyValues& kv) = 0;
};

// A copyable logger: a sink, a name and fields carried on every record.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  // A logger whose records also carry `key` = `value`.
  Logger WithValues(std::string key, std::string value) const {
    Logger l = *this;
    l.values_.emplace_back(std::move(key), std::move(value));
    return l;
  }
  // A logger whose name has `name` appended ("a.b").
  Logger WithName(const std::string& name) const {
    Logger l = *this;
    l.name_ = l.name_.empty() ? name : l.name_ + "." + name;
    return l;
  }
  // A logger whose information records are at verbosity `v` more.
  Logger V(int v) const {
    Logger l = *this;
    l.verbosity_ += v;
    return l;
  }

  void Info(const std::string& msg, KeyValues kv = {}) const {
    if (!sink_) return;
    sink_->Info(verbosity_, name_, msg, Merge(std::move(kv)));
  }
  void Error(const platform::Status& err, const std::string& msg, KeyValues kv = {}) const {
    if (!sink_) return;
    sink_->Error(err, name_, msg, Merge(std::move(kv)));
  }

  const std::string& name() const { return name_; }
  const std::shared_ptr<Sink>& sink() const { return sink_; }

 private:
  KeyValues Merge(KeyValues kv) const {
    KeyValues all = values_;
    all.insert(all.end(), std::make_move_iterator(kv.begin()), std::make_move_iterator(kv.end()));
    return all;
  }

  std::shared_ptr<Sink> sink_;
  std::string name_;
  int verbosity_ = 0;
  KeyValues values_;
};

}  // namespace informer::pkg::internal::logr

#endif  // INFORMER_PKG_INTERNAL_LOGR_LOGGER_H_
