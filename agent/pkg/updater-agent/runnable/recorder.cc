#include "agent/pkg/updater-agent/runnable/recorder.h"

#include "extensions/pkg/kubernetes/client/dynamic_rest_mapper.h"
#include "extensions/pkg/kubernetes/client/object_client.h"

namespace agent::pkg::updater_agent::runnable {
namespace {

namespace kclient = extensions::pkg::kubernetes::client;

class LoggerSink : public kclient::LogSink {
 public:
  explicit LoggerSink(platform::log_::Logger log) : log_(std::move(log)) {}
  void Log(const std::string& level, const std::string& msg,
           const kclient::Fields& fields) override {
    platform::log_::Logger l = log_;
    for (const auto& [k, v] : fields) l = l.WithField(k, v);
    if (level == "error") {
      l.Error(msg);
    } else if (level == "warning") {
      l.Warn(msg);
    } else if (level == "debug") {
      l.Debug(msg);
    } else {
      l.Info(msg);
    }
  }

 private:
  platform::log_::Logger log_;
};

// Discovery tries of the recorder's kind lookup.
constexpr int kDiscoveryRetries = 3;

}  // namespace

kclient::FieldLogger FieldLoggerFor(const platform::log_::Logger& log) {
  return kclient::FieldLogger(std::make_shared<LoggerSink>(log));
}

platform::Result<std::shared_ptr<EventRecorder>> NewEventRecorder(
    platform::manager::Manager& mgr, const std::string& name, const platform::log_::Logger& log) {
  kclient::FieldLogger flog = FieldLoggerFor(log);
  auto mapper = kclient::DynamicRESTMapper::New(mgr.GetAPIClient(), kDiscoveryRetries, flog);
  if (!mapper.ok()) return mapper.status();
  // Direct reads: the manager's cache of a kind may never sync under
  // namespace-only access.
  auto reader = kclient::NewPlainClient(mgr.GetAPIClient(), *mapper);
  return extensions::pkg::kubernetes::event::NewRecorder(mgr.GetEventRecorderFor(name), reader,
                                                         &flog);
}

}  // namespace agent::pkg::updater_agent::runnable
