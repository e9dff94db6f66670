#ifndef AGENT_PKG_SYNC_AGENT_OBSERVER_WATCH_OBSERVER_H_
#define AGENT_PKG_SYNC_AGENT_OBSERVER_WATCH_OBSERVER_H_

// The watch observer: the store of its reflector's list-and-watch loop,
// which sends every listed object as RESYNC and every watched change as
// ADDED, MODIFIED or DELETED. It keeps
// the coordinates of the objects it has reported, so an object that is gone
// from a complete relisting (deleted while no watch was open) is sent as
// DELETED too.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "agent/pkg/sync-agent/observer/event.h"
#include "agent/pkg/sync-agent/observer/observer.h"
#include "agent/pkg/sync-agent/observer/reflector.h"
#include "platform/kube/client.h"
#include "platform/kube/rest_mapper.h"
#include "platform/thread/executor.h"

namespace agent::pkg::sync_agent::observer {

class WatchObserver : public Observer, private platform::kube::ListWatchStore {
 public:
  // `mapper` (may be null) finds the kind the watch must deliver.
  WatchObserver(platform::log_::Logger log, platform::kube::GroupVersionResource resource,
                std::shared_ptr<platform::kube::RESTMapper> mapper,
                std::shared_ptr<platform::kube::Client> dynamic, Duration resync_interval,
                std::shared_ptr<EventChannel> events, ReflectorOptions opts = {});
  // Over a lister-watcher of its own (tests).
  WatchObserver(platform::log_::Logger log, platform::kube::GroupVersionResource resource,
                platform::kube::ListWatchSource source,
                std::optional<platform::kube::GroupVersionKind> gvk, Duration resync_interval,
                std::shared_ptr<EventChannel> events, ReflectorOptions opts = {});

  void Start() override;
  // Runs as Start does on `ex`, which many observers share, and returns at
  // once: the observer holds a thread of `ex` only while it lists, opens a
  // watch or sends an event. Join waits for its end after Stop.
  void StartOn(platform::thread::Executor& ex);
  void Stop() override;
  void Join() override;

 private:
  // The loop's store: a listing begins; each listed object is sent as
  // RESYNC; the complete listing ends, and what it did not hold is sent as
  // DELETED; a watch event the reflector admits is sent as its type.
  void ListStarted() override;
  platform::Status ListItem(platform::kube::Unstructured& item) override;
  // Present, though nothing of it can be sent: not sent as DELETED when
  // the listing completes.
  void ListedUndecodable(const platform::kube::Unstructured& identity) override;
  void ListCompleted() override;
  bool Watched(platform::kube::WatchEvent& e) override;

  // What a DELETED event of an object that is gone needs.
  struct Known {
    std::string api_version;
    std::string kind;
    std::string name;
    std::string ns;
    std::string uid;
    std::string resource_version;
  };
  platform::Status Send(const platform::kube::Unstructured& obj, ingest::EventType type);
  void Remember(const platform::kube::Unstructured& obj);
  void Remember(const std::string& key, const platform::kube::Unstructured& obj);

  platform::log_::Logger log_;
  platform::kube::GroupVersionResource resource_;
  std::shared_ptr<EventChannel> events_;
  Duration resync_interval_;
  platform::Context stop_ctx_ = platform::Context::Background();
  platform::CancelFunc stop_;
  std::unique_ptr<Reflector> r_;
  // Whether StartOn started the reflector and whether it has ended.
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool started_on_ = false;
  bool ended_ = false;
  // Used from the observer's thread only.
  std::unordered_map<std::string, Known> known_;
  std::unordered_set<std::string> seen_;
};

}  // namespace agent::pkg::sync_agent::observer

#endif  // AGENT_PKG_SYNC_AGENT_OBSERVER_WATCH_OBSERVER_H_
