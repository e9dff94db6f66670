/*
 * Builds the event recorder of a runnable from the manager's recorder for its name and a client
 * that looks up the objects events go on. One key-value logger over the runnable's log serves both
 * the kind mapping and the recorder.
 */
#include "agent/pkg/updater-agent/runnable/recorder.h"

#include "extensions/pkg/kubernetes/client/object_client.h"
#include "log/pkg/logr/logrus/logrus.h"
#include "platform/kube/dynamic_rest_mapper.h"

namespace agent::pkg::updater_agent::runnable {
namespace {

namespace kclient = extensions::pkg::kubernetes::client;

}  // namespace

platform::log_::KVLogger KVLoggerFor(const platform::log_::Logger& log) {
  return log_::pkg::logr::logrus::LogrusLogger(log);
}

platform::Result<std::shared_ptr<EventRecorder>> NewEventRecorder(
    platform::manager::Manager& mgr, const std::string& name, const platform::log_::Logger& log) {
  platform::log_::KVLogger klog = KVLoggerFor(log);
  platform::kube::DynamicRESTMapperOptions mopts;
  mopts.log = klog;
  // The plain client needs this mapping to find the resource behind a kind, so a failure here is
  // returned before a recorder is built.
  auto mapper = platform::kube::DynamicRESTMapper::New(platform::Context::Background(),
                                                       mgr.GetAPIClient(), mopts);
  if (!mapper.ok()) return mapper.status();
  // Direct reads: the manager's cache of a kind may never sync under
  // namespace-only access.
  auto reader = kclient::NewPlainClient(mgr.GetAPIClient(), *mapper);
  return extensions::pkg::kubernetes::event::NewRecorder(mgr.GetEventRecorderFor(name), reader,
                                                         &klog);
}

}  // namespace agent::pkg::updater_agent::runnable
