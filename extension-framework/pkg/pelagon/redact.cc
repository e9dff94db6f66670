#include "extension-framework/pkg/pelagon/redact.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <memory>
#include <set>
#include <vector>

namespace extension_framework::pkg::pelagon {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

const std::set<std::string>& RedactedFields() {
  static const std::set<std::string> fields = {
      "qalm.agent.v1alpha1.auth.token.RefreshResponse.token",
      "qalm.agent.v1alpha1.intent.Spec.token",
      "qalm.agent.v1alpha1.intent.Spec.body",
      "qalm.agent.v1alpha1.intent.Status.body",
      "qalm.machinery.v1alpha1.patch.Operation.value",
      // The whole object an ingest event carries: a Secret among others.
      "qalm.agent.v1alpha1.ingest.Event.object_json",
  };
  return fields;
}

// Replaces a message-typed field's content with the placeholder in the form
// its type allows: a RawExtension's bytes, a Value's text, else cleared.
void RedactMessage(Message* m) {
  const auto* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  m->Clear();
  if (d->full_name() == "google.protobuf.Value") {
    r->SetString(m, d->FindFieldByName("string_value"), kRedacted);
    return;
  }
  if (const FieldDescriptor* raw = d->FindFieldByName("raw");
      raw != nullptr && raw->type() == FieldDescriptor::TYPE_BYTES && !raw->is_repeated()) {
    r->SetString(m, raw, kRedacted);
  }
}

void RedactField(Message* m, const FieldDescriptor* f) {
  const Reflection* r = m->GetReflection();
  if (f->is_repeated()) {
    for (int i = 0; i < r->FieldSize(*m, f); ++i) {
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        RedactMessage(r->MutableRepeatedMessage(m, f, i));
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        r->SetRepeatedString(m, f, i, kRedacted);
      }
    }
    return;
  }
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    if (r->HasField(*m, f)) RedactMessage(r->MutableMessage(m, f));
  } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
    if (!r->GetString(*m, f).empty()) r->SetString(m, f, kRedacted);
  }
}

void Walk(Message* m) {
  const Reflection* r = m->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(*m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (RedactedFields().count(f->full_name()) > 0) {
      RedactField(m, f);
      continue;
    }
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_map()) {
      // Keys stay; free-form values (annotations) can carry anything.
      const FieldDescriptor* value = f->message_type()->map_value();
      for (int i = 0; i < r->FieldSize(*m, f); ++i) {
        Message* entry = r->MutableRepeatedMessage(m, f, i);
        if (value->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
          entry->GetReflection()->SetString(entry, value, kRedacted);
        } else if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          Walk(entry->GetReflection()->MutableMessage(entry, value));
        }
      }
      continue;
    }
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(*m, f); ++i) Walk(r->MutableRepeatedMessage(m, f, i));
    } else {
      Walk(r->MutableMessage(m, f));
    }
  }
}

}  // namespace

std::string RedactedJSON(const Message& msg) {
  std::unique_ptr<Message> copy(msg.New());
  copy->CopyFrom(msg);
  Walk(copy.get());
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = false;
  if (!google::protobuf::util::MessageToJsonString(*copy, &out, opts).ok()) {
    return std::string("{\"error\":\"payload cannot be rendered\"}");
  }
  return out;
}

}  // namespace extension_framework::pkg::pelagon
