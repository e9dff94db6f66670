#ifndef AGENT_PKG_SYNC_AGENT_AGENT_SENDER_H_
#define AGENT_PKG_SYNC_AGENT_AGENT_SENDER_H_

// The sync agent's single sender: it drains the observers' event channel,
// stamps each event with the cluster and the time of hand-over, and sends it
// on the ingest stream.

#include <memory>
#include <optional>
#include <string>

#include "agent/pkg/event/stream/stream.h"
#include "agent/pkg/sync-agent/observer/event.h"
#include "platform/context/context.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"

namespace agent::pkg::sync_agent::agent {

class EventSender {
 public:
  EventSender(platform::log_::Logger log, std::shared_ptr<observer::EventChannel> events,
              std::shared_ptr<event::stream::Stream> stream);

  // Sends every event received until `ctx` ends (no error) or a send fails
  // (its error). The event in hand when either happens is kept, and the
  // next run sends it first, so that the final state it carries is not
  // lost. Each event's cluster id is `cluster_id`. One run at a time.
  platform::Status Run(const platform::Context& ctx, const std::string& cluster_id);

 private:
  platform::log_::Logger log_;
  std::shared_ptr<observer::EventChannel> events_;
  std::shared_ptr<event::stream::Stream> stream_;
  // The event a run left unsent.
  std::optional<observer::SyncEvent> pending_;
};

}  // namespace agent::pkg::sync_agent::agent

#endif  // AGENT_PKG_SYNC_AGENT_AGENT_SENDER_H_
