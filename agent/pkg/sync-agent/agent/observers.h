#ifndef AGENT_PKG_SYNC_AGENT_AGENT_OBSERVERS_H_
#define AGENT_PKG_SYNC_AGENT_AGENT_OBSERVERS_H_

// The sync agent's observers: one per group-version-resource, a watch or a
// poll observer, each running on a thread of its own and sending on the
// agent's event channel.

#include <map>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "agent/pkg/sync-agent/observer/event.h"
#include "agent/pkg/sync-agent/observer/observer.h"
#include "agent/pkg/sync-agent/observer/reflector.h"
#include "platform/kube/client.h"
#include "platform/kube/gvk.h"
#include "platform/kube/rest_mapper.h"
#include "platform/log/logger.h"

namespace agent::pkg::sync_agent::agent {

class ObserverSet {
 public:
  using GVR = platform::kube::GroupVersionResource;

  // Observers list and watch through `dynamic` and send on `events`; watch
  // observers take `reflector`'s timings, poll observers its page size, and
  // a poll observer's stop waits at most `poll_stop_wait` for its run.
  ObserverSet(platform::log_::Logger log, std::shared_ptr<platform::kube::Client> dynamic,
              std::shared_ptr<observer::EventChannel> events, observer::ReflectorOptions reflector,
              observer::Duration poll_stop_wait);
  ObserverSet(const ObserverSet&) = delete;
  ObserverSet& operator=(const ObserverSet&) = delete;
  // Closes.
  ~ObserverSet();

  // Stops every observer not wanted (poll observers too when
  // `interval_changed`), then starts the missing ones: watch observers
  // first, so a resource in both sets is watched alone. New poll observers
  // poll every `poll_interval`; new watch observers list again about every
  // `resync_interval` (spread by up to a tenth) and find the kind their
  // watch must deliver through `mapper` (may be null). Once closed it
  // starts nothing.
  void Apply(const std::vector<GVR>& desired_watch, const std::vector<GVR>& desired_poll,
             bool interval_changed, observer::Duration poll_interval,
             observer::Duration resync_interval,
             std::shared_ptr<platform::kube::RESTMapper> mapper);
  // Stops and forgets every observer and joins its thread; later Applies
  // start none. Safe to call more than once.
  void Close();
  // Whether Close was called.
  bool closed() const;
  // Whether `gvr` has an observer now.
  bool Has(const GVR& gvr) const;
  // The group-version-resources observed now, with true for a watch.
  std::map<GVR, bool> Observed() const;

 private:
  struct Entry {
    std::shared_ptr<observer::Observer> observer;
    bool watch = false;
    std::thread thread;
  };
  // Joins the threads of entries stopped under the lock, outside it.
  static void Retire(std::vector<Entry>& gone);

  platform::log_::Logger log_;
  std::shared_ptr<platform::kube::Client> dynamic_;
  std::shared_ptr<observer::EventChannel> events_;
  observer::ReflectorOptions reflector_;
  observer::Duration poll_stop_wait_;

  mutable std::shared_mutex observers_mutex_;
  std::map<GVR, Entry> observers_;
  bool closed_ = false;  // under observers_mutex_
};

}  // namespace agent::pkg::sync_agent::agent

#endif  // AGENT_PKG_SYNC_AGENT_AGENT_OBSERVERS_H_
