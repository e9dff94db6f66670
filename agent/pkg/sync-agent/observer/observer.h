#ifndef AGENT_PKG_SYNC_AGENT_OBSERVER_OBSERVER_H_
#define AGENT_PKG_SYNC_AGENT_OBSERVER_OBSERVER_H_

// What the sync agent keeps per group-version-resource: an observer that
// turns the resource's objects into sync events.

namespace agent::pkg::sync_agent::observer {

class Observer {
 public:
  virtual ~Observer() = default;
  // Runs until Stop; the caller runs it on a thread of its own.
  virtual void Start() = 0;
  // After Stop: waits until a run the observer started elsewhere than on
  // its caller's thread has ended; this default has none to wait for.
  virtual void Join() {}
  // Ends Start soon; nothing is sent after Stop returns, not even by a send
  // that was waiting for room. Called at most once.
  virtual void Stop() = 0;
};

}  // namespace agent::pkg::sync_agent::observer

#endif  // AGENT_PKG_SYNC_AGENT_OBSERVER_OBSERVER_H_
