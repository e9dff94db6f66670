/*
 * Keeps the running observers in step with the wanted watch and poll lists, one observer per
 * resource. Changes to the map happen under an exclusive lock, where observers are stopped, taken
 * out or started; waiting for stopped ones to end comes after the lock is released, so readers are
 * not held up by it. Closing takes the same route and sets a flag that keeps later changes from
 * starting anything.
 */
#include "agent/pkg/sync-agent/agent/observers.h"

#include <mutex>
#include <set>

#include "agent/pkg/sync-agent/observer/poll_observer.h"
#include "agent/pkg/sync-agent/observer/watch_observer.h"
#include "platform/backoff/jitter.h"

namespace agent::pkg::sync_agent::agent {

ObserverSet::ObserverSet(platform::log_::Logger log,
                         std::shared_ptr<platform::kube::Client> dynamic,
                         std::shared_ptr<observer::EventChannel> events,
                         observer::ReflectorOptions reflector, observer::Duration poll_stop_wait)
    : log_(std::move(log)),
      dynamic_(std::move(dynamic)),
      events_(std::move(events)),
      reflector_(std::move(reflector)),
      poll_stop_wait_(poll_stop_wait) {}

ObserverSet::~ObserverSet() { Close(); }

// Every entry must have been stopped before it comes here, since Join waits for a run to end.
// Clearing the list then drops the set's references to the observers.
void ObserverSet::Retire(std::vector<Entry>& gone) {
  for (auto& e : gone) e.observer->Join();
  gone.clear();
}

void ObserverSet::Close() {
  std::vector<Entry> gone;
  {
    std::unique_lock lock(observers_mutex_);
    // Set under the same lock Apply takes, so an Apply that was waiting for it finds the set
    // closed and starts nothing.
    closed_ = true;
    // All are told to stop before any is waited for, so they wind down side by side and not one
    // after another.
    for (auto& [gvr, e] : observers_) {
      log_.Debugf("stopping observer: %s", gvr.String().c_str());
      e.observer->Stop();
    }
    for (auto& [gvr, e] : observers_) {
      log_.Debugf("removing observer: %s", gvr.String().c_str());
      gone.push_back(std::move(e));
    }
    observers_.clear();
  }
  Retire(gone);
}

bool ObserverSet::closed() const {
  std::shared_lock lock(observers_mutex_);
  return closed_;
}

bool ObserverSet::Has(const GVR& gvr) const {
  std::shared_lock lock(observers_mutex_);
  return observers_.count(gvr) != 0;
}

std::map<ObserverSet::GVR, bool> ObserverSet::Observed() const {
  std::shared_lock lock(observers_mutex_);
  std::map<GVR, bool> out;
  for (const auto& [gvr, e] : observers_) out[gvr] = e.watch;
  return out;
}

void ObserverSet::Apply(const std::vector<GVR>& desired_watch, const std::vector<GVR>& desired_poll,
                        bool interval_changed, observer::Duration poll_interval,
                        observer::Duration resync_interval,
                        std::shared_ptr<platform::kube::RESTMapper> mapper) {
  std::set<GVR> watch(desired_watch.begin(), desired_watch.end());
  // A resource in both lists is watched alone.
  std::set<GVR> poll;
  // Sets also fold duplicates: a resource named twice in a list gets one observer.
  for (const auto& gvr : desired_poll) {
    if (watch.count(gvr) == 0) poll.insert(gvr);
  }
  std::vector<Entry> gone;
  {
    std::unique_lock lock(observers_mutex_);
    // Every removal first, so that a resource moving between the lists
    // finds no observer of the other kind in its way.
    for (auto it = observers_.begin(); it != observers_.end();) {
      // A watch stays while it is wanted as a watch, whatever the interval. A poll also needs an
      // unchanged interval, because a kept observer goes on with the one it was built with; a new
      // poll_interval reaches running polls only when interval_changed is true.
      bool keep = it->second.watch ? watch.count(it->first) != 0
                                   : !interval_changed && poll.count(it->first) != 0;
      if (keep) {
        ++it;
        continue;
      }
      it->second.observer->Stop();
      gone.push_back(std::move(it->second));
      it = observers_.erase(it);
    }
    for (const auto& gvr : watch) {
      if (closed_ || observers_.count(gvr) != 0) continue;
      // Drawn anew for each observer, so watches started together do not all list again at the
      // same moment; for 3 hours the spread is up to 18 minutes.
      auto resync = platform::backoff::Spread(resync_interval, 0.1);
      auto w = std::make_shared<observer::WatchObserver>(log_, gvr, mapper, dynamic_, resync,
                                                         events_, reflector_);
      Entry e;
      e.observer = w;
      e.watch = true;
      w->StartOn(observer_threads_);
      observers_.emplace(gvr, std::move(e));
    }
    for (const auto& gvr : poll) {
      if (closed_ || observers_.count(gvr) != 0) continue;
      auto p = std::make_shared<observer::PollObserver>(log_, poll_interval, gvr, dynamic_, events_,
                                                        reflector_.page_size, poll_stop_wait_);
      Entry e;
      e.observer = p;
      p->StartOn(poll_threads_);
      observers_.emplace(gvr, std::move(e));
    }
  }
  // Runs after the replacements have started, so an old observer may still be finishing while the
  // new one for the same resource is already at work.
  Retire(gone);
}

}  // namespace agent::pkg::sync_agent::agent
