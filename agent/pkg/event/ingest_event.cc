/*
 * Builds ingest events and the requests that carry them. An event is made in two steps: Unstamped
 * fills in the resource type, event type and object text, then Stamp adds the cluster ID and, if
 * the options ask for it, the sent time. Both Request overloads run the two steps in that order.
 * The three option presets choose how the object is encoded and whether a sent time is set.
 */
#include "agent/pkg/event/ingest_event.h"

#include <google/protobuf/util/time_util.h>

#include <utility>

#include "platform/kube/gojson.h"
#include "platform/status/catch.h"

namespace agent::pkg::event {

// The empty clock is replaced by the constructor with the current time.
IngestEventOptions SyncAgentEvents() {
  return {.encoding = ObjectEncoding::kGo, .sent_time = true, .now = {}};
}

IngestEventOptions HealthEvents() {
  return {.encoding = ObjectEncoding::kPlain, .sent_time = true, .now = {}};
}

// Without a sent time, Stamp leaves that field unset and never calls the clock.
IngestEventOptions AgentHandlerEvents() {
  return {.encoding = ObjectEncoding::kPlain, .sent_time = false, .now = {}};
}

IngestEventBuilder::IngestEventBuilder(IngestEventOptions options) : options_(std::move(options)) {
  // Filled in here so that Stamp can call the clock without checking it; a caller's own clock is
  // kept.
  if (!options_.now)
    options_.now = [] { return google::protobuf::util::TimeUtil::GetCurrentTime(); };
}

platform::Result<ingest::Event> IngestEventBuilder::Unstamped(
    const platform::kube::GroupVersionResource& resource, ingest::EventType type,
    const nlohmann::json& object) const {
  if (options_.encoding == ObjectEncoding::kGo) {
    return Unstamped(resource, type, platform::kube::GoJSON(object));
  }
  // The JSON library throws on a string that is not UTF-8.
  platform::Result<std::string> text = platform::CatchAll("", [&] { return object.dump(); });
  // An object that can't be dumped ends as an error status for the caller instead of an exception.
  if (!text.ok()) return text.status();
  return Unstamped(resource, type, std::move(*text));
}

// Takes the text as finished JSON and doesn't parse it, so this overload has no error to return.
ingest::Event IngestEventBuilder::Unstamped(const platform::kube::GroupVersionResource& resource,
                                            ingest::EventType type, std::string object_json) const {
  ingest::Event e;
  auto* rt = e.mutable_resource_type();
  rt->set_group(resource.group);
  rt->set_version(resource.version);
  rt->set_resource(resource.resource);
  e.set_event_type(type);
  e.set_object_json(std::move(object_json));
  return e;
}

void IngestEventBuilder::Stamp(ingest::Event& event, const std::string& cluster_id) const {
  event.set_cluster_id(cluster_id);
  if (options_.sent_time) *event.mutable_agent_sent_time() = options_.now();
}

platform::Result<ingest::PutEventsRequest> IngestEventBuilder::Request(
    const std::string& cluster_id, const platform::kube::GroupVersionResource& resource,
    ingest::EventType type, const nlohmann::json& object) const {
  auto e = Unstamped(resource, type, object);
  // Checked before the event is dereferenced; on failure no request is built.
  if (!e.ok()) return e.status();
  ingest::PutEventsRequest req;
  // Swapping hands the event over without copying the object text. The stamp then has to go to the
  // request's event, as the local one is now empty.
  req.mutable_event()->Swap(&*e);
  Stamp(*req.mutable_event(), cluster_id);
  return req;
}

ingest::PutEventsRequest IngestEventBuilder::Request(
    const std::string& cluster_id, const platform::kube::GroupVersionResource& resource,
    ingest::EventType type, std::string object_json) const {
  ingest::PutEventsRequest req;
  *req.mutable_event() = Unstamped(resource, type, std::move(object_json));
  Stamp(*req.mutable_event(), cluster_id);
  return req;
}

}  // namespace agent::pkg::event
