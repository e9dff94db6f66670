/*
 * Converts objects to and from JSON by testing at run time which form they have: Unstructured,
 * which holds its content as JSON, or a type that implements JSONCodec. Anything else is an error.
 */
#include "platform/manager/convert.h"

#include <typeinfo>

#include "platform/manager/typed_object.h"

namespace platform::manager {

Result<kube::Json> ToJSON(const kube::Object& obj, const Scheme* scheme) {
  kube::Json j;
  if (auto* u = dynamic_cast<const kube::Unstructured*>(&obj)) {
    j = u->content();
  } else if (auto* c = dynamic_cast<const JSONCodec*>(&obj)) {
    j = c->ToJSON();
  } else {
    return Status::Error(std::string("cannot convert ") + typeid(obj).name() + " to JSON");
  }
  // If either key is absent, both are written from the scheme.
  if (scheme && (!j.contains("kind") || !j.contains("apiVersion"))) {
    auto gvk = scheme->ObjectKind(obj);
    if (!gvk.ok()) return gvk.status();
    j["apiVersion"] = gvk->GetGroupVersion().String();
    j["kind"] = gvk->kind;
  }
  return j;
}

Status FromJSON(const kube::Json& j, kube::Object* out) {
  if (auto* u = dynamic_cast<kube::Unstructured*>(out)) {
    // Checked before SetContent, so a refused value leaves `out` unchanged.
    if (!j.is_object()) return Status::Error("expected a JSON object");
    u->SetContent(j);
    return Status();
  }
  if (auto* c = dynamic_cast<JSONCodec*>(out)) return c->FromJSON(j);
  return Status::Error(std::string("cannot convert JSON to ") + typeid(*out).name());
}

}  // namespace platform::manager
