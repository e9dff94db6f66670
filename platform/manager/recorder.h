#ifndef PLATFORM_MANAGER_RECORDER_H_
#define PLATFORM_MANAGER_RECORDER_H_

// Kubernetes events about objects, written in the background so that a
// reconcile never waits on them. This is the one writer of events; the
// recorder of extensions/pkg/kubernetes/event records through it.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/chan/channel.h"
#include "platform/kube/client.h"
#include "platform/log/kv.h"
#include "platform/manager/scheme.h"

namespace platform::manager {

inline constexpr char kEventTypeNormal[] = "Normal";
inline constexpr char kEventTypeWarning[] = "Warning";

class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  // Records an event of `type` ("Normal" or "Warning") on `obj`. Never
  // blocks on the API server.
  virtual void Event(const kube::Object& obj, const std::string& type, const std::string& reason,
                     const std::string& message) = 0;
  // The same with `annotations` on the event.
  virtual void AnnotatedEvent(const kube::Object& obj, const kube::StringMap& annotations,
                              const std::string& type, const std::string& reason,
                              const std::string& message) = 0;
};

// Settings a test may shorten; the defaults are the production values.
struct EventBroadcasterOptions {
  // Bound of each event's create; one that fails or runs out is logged and
  // dropped.
  std::chrono::milliseconds create_timeout = std::chrono::seconds(10);
  // Events queued beyond this are dropped (and logged).
  size_t backlog = 1000;
};

// Writes the events of every recorder it hands out on one thread.
class EventBroadcaster {
 public:
  EventBroadcaster(std::shared_ptr<kube::Client> client, std::shared_ptr<Scheme> scheme,
                   log_::KVLogger log, EventBroadcasterOptions opts = {});
  ~EventBroadcaster();
  // A recorder whose events name `component` as their source.
  std::shared_ptr<EventRecorder> NewRecorder(const std::string& component);
  // Writes what is queued and stops.
  void Shutdown();

 private:
  class Recorder;
  std::shared_ptr<kube::Client> client_;
  std::shared_ptr<Scheme> scheme_;
  log_::KVLogger log_;
  EventBroadcasterOptions opts_;
  Channel<kube::Unstructured> queue_;
  std::thread thread_;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_RECORDER_H_
