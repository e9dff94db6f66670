#ifndef PLATFORM_LOG_KV_H_
#define PLATFORM_LOG_KV_H_

// Key/value logging: the logger interface that the controller framework and
// every library written against key/value pairs log through. A KVLogger is a
// cheap, copyable handle over a sink; the sink decides where records go (the
// structured logger of the process, see log/pkg/logr/logrus).
//
//   logger.WithName("controller").WithValues("kind", kind)
//         .V(1).Info("reconciling", "name", name, "attempt", n);
//   logger.Error(status, "reconcile failed", "name", name);
//
// Keys must be texts; values may be any type a Value takes. When the sink
// does not want a verbosity, Info costs one virtual call and no formatting.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/value.h"
#include "platform/status/status.h"

namespace platform::log_ {

// Alternating keys and values, as the caller passed them (the sink checks
// that keys are texts and that the count is even).
using KVList = std::vector<Value>;

// Where a KVLogger's records go. Implementations are immutable after
// construction and safe to use from any thread.
class KVSink {
 public:
  virtual ~KVSink() = default;
  // Whether a record at verbosity `v` (0 = most important) would be written.
  virtual bool Enabled(int v) const = 0;
  // Writes an informational record at verbosity `v`.
  virtual void Info(int v, std::string_view msg, std::span<const Value> kv) const = 0;
  // Writes an error record, whatever the verbosity.
  virtual void Error(const Status& err, std::string_view msg, std::span<const Value> kv) const = 0;
  // A sink whose records carry the logger name `name`.
  virtual std::shared_ptr<const KVSink> WithName(std::string_view name) const = 0;
  // A sink whose records carry the pairs `kv`.
  virtual std::shared_ptr<const KVSink> WithValues(std::span<const Value> kv) const = 0;
};

class KVLogger {
 public:
  // A logger that discards everything.
  KVLogger() = default;
  explicit KVLogger(std::shared_ptr<const KVSink> sink, int verbosity = 0)
      : sink_(std::move(sink)), v_(verbosity < 0 ? 0 : verbosity) {}

  // Whether Info at this logger's verbosity would write anything.
  bool Enabled() const { return sink_ != nullptr && sink_->Enabled(v_); }

  // Writes `msg` with the pairs at this logger's verbosity.
  template <typename... KV>
  void Info(std::string_view msg, KV&&... kv) const {
    if (!Enabled()) return;
    const Value items[] = {Value(), Value(std::forward<KV>(kv))...};
    sink_->Info(v_, msg, std::span<const Value>(items).subspan(1));
  }

  // Writes `msg` with the error and the pairs, whatever the verbosity.
  template <typename... KV>
  void Error(const Status& err, std::string_view msg, KV&&... kv) const {
    if (sink_ == nullptr) return;
    const Value items[] = {Value(), Value(std::forward<KV>(kv))...};
    sink_->Error(err, msg, std::span<const Value>(items).subspan(1));
  }

  // A logger `n` verbosity levels less important (negative n counts as 0).
  KVLogger V(int n) const { return KVLogger(sink_, v_ + (n < 0 ? 0 : n)); }

  // A logger whose records carry the name `name`.
  KVLogger WithName(std::string_view name) const {
    return sink_ ? KVLogger(sink_->WithName(name), v_) : *this;
  }

  // A logger whose records carry the pairs.
  template <typename... KV>
  KVLogger WithValues(KV&&... kv) const {
    if (sink_ == nullptr) return *this;
    const Value items[] = {Value(), Value(std::forward<KV>(kv))...};
    return KVLogger(sink_->WithValues(std::span<const Value>(items).subspan(1)), v_);
  }

  // The same with pairs already collected.
  KVLogger WithValueList(const KVList& kv) const {
    return sink_ ? KVLogger(sink_->WithValues(kv), v_) : *this;
  }

  int verbosity() const { return v_; }
  const std::shared_ptr<const KVSink>& sink() const { return sink_; }

 private:
  std::shared_ptr<const KVSink> sink_;
  int v_ = 0;
};

}  // namespace platform::log_

#endif  // PLATFORM_LOG_KV_H_
