#ifndef AGENT_PKG_SYNC_AGENT_AGENT_OBSERVERS_H_
#define AGENT_PKG_SYNC_AGENT_AGENT_OBSERVERS_H_

// The sync agent's observers: one per group-version-resource, a watch or a
// poll observer, sending on the agent's event channel. Watch observers run
// their steps on threads the set shares (a quiet watch holds none); poll
// observers theirs on threads of their own, held only while a poll runs.

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "agent/pkg/sync-agent/observer/event.h"
#include "agent/pkg/sync-agent/observer/observer.h"
#include "agent/pkg/sync-agent/observer/reflector.h"
#include "platform/kube/client.h"
#include "platform/kube/gvk.h"
#include "platform/kube/rest_mapper.h"
#include "platform/log/logger.h"
#include "platform/thread/pool.h"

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
  // Stops and forgets every observer and waits for its end; later Applies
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
  };
  // None kept at rest: a thread starts for a watch's next step and ends
  // after five idle seconds. A listing (paced by the client's rate limit)
  // and a send waiting for room in the event channel each hold one: at
  // start the listings of many kinds run on up to 16 side by side, and more
  // would only wait on the limit together.
  static constexpr platform::thread::PoolOptions kObserverThreads{
      .min_threads = 0,
      .max_threads = 16,
      .idle_exit = std::chrono::seconds(5),
      .name = "observers"};

  // A poll holds a thread while it lists and sends, up to its time-out: a
  // pool of their own, so that polls never take the watches' threads. None
  // kept between polls.
  static constexpr platform::thread::PoolOptions kPollThreads{
      .min_threads = 0, .max_threads = 64, .idle_exit = std::chrono::seconds(5), .name = "polls"};

  // Waits, outside the lock, for the entries stopped under it: their runs
  // on the shared threads.
  static void Retire(std::vector<Entry>& gone);

  platform::log_::Logger log_;
  std::shared_ptr<platform::kube::Client> dynamic_;
  std::shared_ptr<observer::EventChannel> events_;
  observer::ReflectorOptions reflector_;
  observer::Duration poll_stop_wait_;

  // The threads every watch observer's steps run on (a listing, an event
  // handed on). Declared before the observers, which must end before it
  // goes.
  platform::thread::Pool observer_threads_{kObserverThreads};
  platform::thread::Pool poll_threads_{kPollThreads};
  mutable std::shared_mutex observers_mutex_;
  std::map<GVR, Entry> observers_;
  bool closed_ = false;  // under observers_mutex_
};

}  // namespace agent::pkg::sync_agent::agent

#endif  // AGENT_PKG_SYNC_AGENT_AGENT_OBSERVERS_H_
