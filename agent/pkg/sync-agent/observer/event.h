#ifndef AGENT_PKG_SYNC_AGENT_OBSERVER_EVENT_H_
#define AGENT_PKG_SYNC_AGENT_OBSERVER_EVENT_H_

// The sync event an observer hands to the agent's sender: the ingest event
// (resource type, event type, object JSON) and the object's coordinates,
// taken at conversion so the sender's log line needs no second parse.

#include <cstddef>
#include <string>

#include "agent/pkg/event/ingest_event.h"
#include "pb/agent/v1alpha1/ingest/ingest.pb.h"
#include "platform/chan/channel.h"
#include "platform/kube/gvk.h"
#include "platform/kube/unstructured.h"
#include "platform/status/status.h"

namespace agent::pkg::sync_agent::observer {

namespace ingest = qalm::agent::v1alpha1::ingest;

struct SyncEvent {
  ingest::Event event;
  std::string api_version;
  std::string kind;
  std::string name;
  std::string ns;
};

// The channel every observer of an agent sends on; the sender drains it.
using EventChannel = platform::Channel<SyncEvent>;

// What an event takes in memory, near enough to bound a channel of them by
// bytes: its object's JSON above all.
size_t EventBytes(const SyncEvent& e);

// The builder of the sync agent's events: the observers make them, the
// sender stamps them.
const event::IngestEventBuilder& SyncEventBuilder();

// The unstamped event of `obj` with the compact JSON of the whole object in
// the form the Go encoder writes (sorted keys, <, > and & escaped).
platform::Result<SyncEvent> ToEvent(const platform::kube::GroupVersionResource& gvr,
                                    const platform::kube::Unstructured& obj,
                                    ingest::EventType type);

// group "/" version "/" resource, the "resource" log field.
std::string ResourceText(const platform::kube::GroupVersionResource& gvr);

}  // namespace agent::pkg::sync_agent::observer

#endif  // AGENT_PKG_SYNC_AGENT_OBSERVER_EVENT_H_
