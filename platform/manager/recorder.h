#ifndef PLATFORM_MANAGER_RECORDER_H_
#define PLATFORM_MANAGER_RECORDER_H_

// Kubernetes events about objects, written in the background so that a
// reconcile never waits on them.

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
  // Records an event of `type` ("Normal" or "Warning") on `obj`.
  virtual void Event(const kube::Object& obj, const std::string& type, const std::string& reason,
                     const std::string& message) = 0;
};

// Writes the events of every recorder it hands out on one thread; events
// beyond a backlog of 1000 are dropped (and logged).
class EventBroadcaster {
 public:
  EventBroadcaster(std::shared_ptr<kube::Client> client, std::shared_ptr<Scheme> scheme,
                   log_::KVLogger log);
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
  Channel<kube::Unstructured> queue_{1000};
  std::thread thread_;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_RECORDER_H_
