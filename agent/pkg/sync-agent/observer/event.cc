#include "agent/pkg/sync-agent/observer/event.h"

#include "platform/kube/gojson.h"

namespace agent::pkg::sync_agent::observer {

platform::Result<SyncEvent> ToEvent(const platform::kube::GroupVersionResource& gvr,
                                    const platform::kube::Unstructured& obj,
                                    ingest::EventType type) {
  SyncEvent out;
  out.event.set_object_json(platform::kube::GoJSON(obj.content()));
  auto* rt = out.event.mutable_resource_type();
  rt->set_group(gvr.group);
  rt->set_version(gvr.version);
  rt->set_resource(gvr.resource);
  out.event.set_event_type(type);
  out.api_version = obj.GetAPIVersion();
  out.kind = obj.GetKind();
  out.name = obj.GetName();
  out.ns = obj.GetNamespace();
  return out;
}

std::string ResourceText(const platform::kube::GroupVersionResource& gvr) {
  return gvr.group + "/" + gvr.version + "/" + gvr.resource;
}

size_t EventBytes(const SyncEvent& e) {
  return sizeof(SyncEvent) + e.event.ByteSizeLong() + e.api_version.size() + e.kind.size() +
         e.name.size() + e.ns.size();
}

}  // namespace agent::pkg::sync_agent::observer
