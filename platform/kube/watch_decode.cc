#include "platform/kube/watch_decode.h"

#include <utility>

#include "platform/kube/gojson.h"
#include "platform/kube/metrics.h"
#include "platform/kube/object_identity.h"

namespace platform::kube {

Result<WatchEvent> DecodeWatchEvent(std::string_view line) {
  auto parsed = ParseJSON(line);
  if (!parsed.ok()) {
    // Its type and its object's identity, read without building it.
    auto id = ScanWatchEventIdentity(line);
    if (!id.ok() || id->type.empty())
      return Status::Wrap("malformed watch event: ", parsed.status());
    RecordUndecodableObject(id->object.api_version, id->object.kind);
    WatchEvent ev(std::move(id->type), IdentityObject(id->object));
    ev.decode_error = UndecodableObjectError(id->object, parsed.status());
    return ev;
  }
  Json& j = *parsed;
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) {
    return Status::Error("malformed watch event: not an object with a string \"type\"");
  }
  WatchEvent ev;
  ev.type = j["type"].get<std::string>();
  auto o = j.find("object");
  if (o != j.end() && o->is_object()) ev.object = Unstructured(std::move(*o));
  return ev;
}

}  // namespace platform::kube
