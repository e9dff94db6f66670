/*
 * Adapts the framework's LogSink to a key/value logger: each record derives its own logger
 * carrying the record's name and fields, and the level then picks the call that emits the message.
 */
#include "platform/manager/kv_sink.h"

namespace platform::manager {
namespace {

class KVLogSink : public LogSink {
 public:
  explicit KVLogSink(platform::log_::KVLogger logger) : logger_(std::move(logger)) {}
  void Log(LogLevel level, const std::string& name, const std::string& msg, const Status& err,
           const LogFields& fields) override {
    platform::log_::KVLogger l = name.empty() ? logger_ : logger_.WithName(name);
    platform::log_::KVList kv;
    // Each field becomes two entries, key then value, so three fields fill six slots.
    kv.reserve(fields.size() * 2);
    for (const auto& [k, v] : fields) {
      kv.emplace_back(k);
      kv.emplace_back(v);
    }
    l = l.WithValueList(kv);
    switch (level) {
      case LogLevel::kError:
        // Only this level passes `err` on; the other two drop it.
        l.Error(err, msg);
        break;
      case LogLevel::kInfo:
        l.Info(msg);
        break;
      case LogLevel::kDebug:
        l.V(1).Info(msg);
        break;
    }
  }

 private:
  platform::log_::KVLogger logger_;
};

}  // namespace

std::shared_ptr<LogSink> NewKVLogSink(platform::log_::KVLogger logger) {
  return std::make_shared<KVLogSink>(std::move(logger));
}

}  // namespace platform::manager
