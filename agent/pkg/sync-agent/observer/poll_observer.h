#ifndef AGENT_PKG_SYNC_AGENT_OBSERVER_POLL_OBSERVER_H_
#define AGENT_PKG_SYNC_AGENT_OBSERVER_POLL_OBSERVER_H_

// The poll observer: lists its resource on a ticker and sends every object
// as LISTED.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/pkg/sync-agent/observer/event.h"
#include "agent/pkg/sync-agent/observer/observer.h"
#include "agent/pkg/sync-agent/observer/reflector.h"
#include "platform/kube/client.h"
#include "platform/log/logger.h"
#include "platform/thread/task.h"

namespace agent::pkg::sync_agent::observer {

class PollObserver : public Observer {
 public:
  // `stop_wait` bounds Stop's wait for Start to return.
  PollObserver(platform::log_::Logger log, Duration poll_interval,
               platform::kube::GroupVersionResource resource,
               std::shared_ptr<platform::kube::Client> dynamic,
               std::shared_ptr<EventChannel> events, int64_t page_size = 500,
               Duration stop_wait = std::chrono::seconds(5));

  // Runs the polls on this thread until Stop.
  void Start() override;
  // Runs them as a task on `ex` instead, which holds a thread only while a
  // poll runs; Join waits for its end.
  void StartOn(platform::thread::Executor& ex);
  void Join() override;
  void Stop() override;
  // The period drawn for this observer.
  Duration period() const { return period_; }

 private:
  void Poll();
  // The ticker's loop, to Stop.
  platform::thread::Task<bool> Loop();

  platform::log_::Logger log_;
  Duration poll_interval_;
  Duration period_;
  platform::kube::GroupVersionResource resource_;
  std::shared_ptr<platform::kube::Client> dynamic_;
  std::shared_ptr<EventChannel> events_;
  int64_t page_size_;
  Duration stop_wait_;
  platform::Context stop_ctx_ = platform::Context::Background();
  platform::CancelFunc stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool shutdown_ = false;
  // The run StartOn started, and whether it has ended (under mu_).
  std::optional<platform::thread::Task<bool>> run_;
  bool started_on_ = false;
  bool ended_ = false;
};

}  // namespace agent::pkg::sync_agent::observer

#endif  // AGENT_PKG_SYNC_AGENT_OBSERVER_POLL_OBSERVER_H_
