#include "agent/pkg/sync-agent/agent/sender.h"

#include <iterator>
#include <span>

#include "agent/pkg/event/stream/replay.h"

namespace agent::pkg::sync_agent::agent {

using platform::Context;
using platform::Status;
namespace ingest = observer::ingest;

EventSender::EventSender(platform::log_::Logger log, std::shared_ptr<observer::EventChannel> events,
                         std::shared_ptr<event::stream::Stream> stream)
    : log_(std::move(log)), events_(std::move(events)), stream_(std::move(stream)) {}

Status EventSender::Run(const Context& ctx, const std::string& cluster_id) {
  while (true) {
    observer::SyncEvent ev;
    if (pending_) {
      ev = std::move(*pending_);
      pending_.reset();
    } else {
      auto got = events_->Receive(ctx);
      if (!got) return {};
      ev = std::move(*got);
    }
    if (ctx.Done()) {
      pending_ = std::move(ev);
      return {};
    }
    observer::SyncEventBuilder().Stamp(ev.event, cluster_id);
    ingest::PutEventsRequest req;
    req.mutable_event()->Swap(&ev.event);
    // The observer read the namespace and name: the replay need not. An
    // event queued behind this one is sent next at once, so the two may go
    // out in one write; the last of a burst goes out on its own.
    const bool more_follows = events_->size() > 0;
    Status s = stream_->Send(ctx, req, event::stream::ObjectIdentity(ev.ns, ev.name), more_follows);
    if (!s.ok()) {
      // Kept for the next run, so the final state it carries is not lost.
      ev.event.Swap(req.mutable_event());
      pending_ = std::move(ev);
      // The run ended (a detach) while the send waited: no failure.
      if (ctx.Done()) return {};
      return s;
    }
    if (log_.Enabled(platform::log_::Level::kInfo)) {
      const auto& rt = req.event().resource_type();
      // Added at once: each logger derived copies its fields, and this
      // line is written for every event.
      const platform::log_::Field fields[] = {
          {"eventType", ingest::EventType_Name(req.event().event_type())},
          {"resourceGroup", rt.group()},
          {"resourceVersion", rt.version()},
          {"resourceType", rt.resource()},
          {"apiVersion", ev.api_version},
          {"kind", ev.kind},
          {"name", ev.name},
          {"namespace", ev.ns}};
      log_.WithFields(std::span(fields, ev.ns.empty() ? std::size(fields) - 1 : std::size(fields)))
          .Info("sent event");
    }
  }
}

}  // namespace agent::pkg::sync_agent::agent
