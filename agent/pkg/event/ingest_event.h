#ifndef AGENT_PKG_EVENT_INGEST_EVENT_H_
#define AGENT_PKG_EVENT_INGEST_EVENT_H_

// The one builder of ingest events. Every sender (the sync agent, the health
// extension, the updater's Agent handler) makes its events here, so that a
// field common to every event is set in one place. What differs between the
// senders is the builder's options: how an object's JSON is written and
// whether an event carries the moment it is handed over.
//
//   IngestEventBuilder events(HealthEvents());
//   auto req = events.Request(cluster_id, gvr, ingest::LISTED, obj.ToJSON());

#include <google/protobuf/timestamp.pb.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "pb/agent/v1alpha1/ingest/ingest.pb.h"
#include "platform/kube/gvk.h"
#include "platform/status/status.h"

namespace agent::pkg::event {

namespace ingest = qalm::agent::v1alpha1::ingest;

// How an object becomes an event's JSON bytes. Both are compact, with object
// keys in sorted order.
enum class ObjectEncoding {
  // As the Go encoder writes a generic value: "<", ">" and "&" inside
  // strings escaped as \u escapes. Never fails.
  kGo,
  // As the JSON library writes it, nothing escaped. Fails on a string that
  // is not UTF-8.
  kPlain,
};

// What differs between the senders of ingest events.
struct IngestEventOptions {
  ObjectEncoding encoding = ObjectEncoding::kGo;
  // Whether Stamp sets the agent-sent time.
  bool sent_time = true;
  // The wall-clock time Stamp writes; unset: the time now.
  std::function<google::protobuf::Timestamp()> now;
};

// The sync agent's events: Go's encoding, and the moment its sender hands
// each one over.
IngestEventOptions SyncAgentEvents();
// The health extension's events: the JSON library's encoding, and the
// moment each one is built for sending.
IngestEventOptions HealthEvents();
// The updater's Agent handler's events: the JSON library's encoding and no
// sent time.
IngestEventOptions AgentHandlerEvents();

class IngestEventBuilder {
 public:
  explicit IngestEventBuilder(IngestEventOptions options);

  // The event of `object` without a sender's stamp: resource type, event
  // type and the object's JSON in the builder's encoding, nothing else.
  // Fails only when the encoding does, with the JSON library's text.
  platform::Result<ingest::Event> Unstamped(const platform::kube::GroupVersionResource& resource,
                                            ingest::EventType type,
                                            const nlohmann::json& object) const;
  // The same of JSON bytes already written.
  ingest::Event Unstamped(const platform::kube::GroupVersionResource& resource,
                          ingest::EventType type, std::string object_json) const;
  // Sets what a sender adds at hand-over: `cluster_id`, and the agent-sent
  // time when the options ask for it. The received times and the cluster
  // UID field are never set.
  void Stamp(ingest::Event& event, const std::string& cluster_id) const;
  // A put-events request of one stamped event of `object`; fails as
  // Unstamped does.
  platform::Result<ingest::PutEventsRequest> Request(
      const std::string& cluster_id, const platform::kube::GroupVersionResource& resource,
      ingest::EventType type, const nlohmann::json& object) const;
  // The same of JSON bytes already written.
  ingest::PutEventsRequest Request(const std::string& cluster_id,
                                   const platform::kube::GroupVersionResource& resource,
                                   ingest::EventType type, std::string object_json) const;

 private:
  IngestEventOptions options_;
};

}  // namespace agent::pkg::event

#endif  // AGENT_PKG_EVENT_INGEST_EVENT_H_
