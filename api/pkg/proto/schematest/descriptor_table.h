#ifndef API_PKG_PROTO_SCHEMATEST_DESCRIPTOR_TABLE_H_
#define API_PKG_PROTO_SCHEMATEST_DESCRIPTOR_TABLE_H_

// Table-driven checks of compiled schemas against the field tables of the
// protocol: numbers, names, labels, types, JSON names, in declaration order.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pb/google/api/annotations.pb.h"
#include "pb/google/api/field_behavior.pb.h"
#include "pb/validate/validate.pb.h"

namespace api::pkg::proto::schematest {

using google::protobuf::FieldDescriptor;

struct FieldRow {
  int number;
  std::string name;
  FieldDescriptor::Type type;
  // Full name of the message or enum type; empty for scalars.
  std::string type_name = "";
  FieldDescriptor::Label label = FieldDescriptor::LABEL_OPTIONAL;
  // Empty: the lowerCamelCase form of the name.
  std::string json_name = "";
};

inline std::string LowerCamel(const std::string& name) {
  std::string out;
  bool up = false;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

inline const google::protobuf::Descriptor* FindMessage(const std::string& full_name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
}

// The field `field` of the registered message `message`, or nullptr.
inline const FieldDescriptor* Field(const std::string& message, const std::string& field) {
  const auto* d = FindMessage(message);
  return d == nullptr ? nullptr : d->FindFieldByName(field);
}

// The field behaviors (google.api.field_behavior) of `field` of `message`;
// none when there is no such field.
inline std::vector<int> Behaviors(const std::string& message, const std::string& field) {
  std::vector<int> out;
  const FieldDescriptor* f = Field(message, field);
  if (f == nullptr) return out;
  const auto& opts = f->options();
  for (int i = 0; i < opts.ExtensionSize(google::api::field_behavior); ++i) {
    out.push_back(opts.GetExtension(google::api::field_behavior, i));
  }
  return out;
}

// The label of a repeated field.
inline constexpr auto kRepeated = FieldDescriptor::LABEL_REPEATED;

// The validation rules of that field; a field that is not there fails the
// test and has no rules.
inline validate::FieldRules Rules(const std::string& message, const std::string& field) {
  const FieldDescriptor* f = Field(message, field);
  EXPECT_NE(f, nullptr) << message << "." << field;
  if (f == nullptr) return {};
  return f->options().GetExtension(validate::rules);
}

inline void ExpectFields(const std::string& message, const std::vector<FieldRow>& rows) {
  SCOPED_TRACE(message);
  const auto* d = FindMessage(message);
  ASSERT_NE(d, nullptr) << "message not registered";
  ASSERT_EQ(d->field_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const FieldRow& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(f->number(), r.number);
    EXPECT_EQ(f->name(), r.name);
    EXPECT_EQ(f->type(), r.type);
    EXPECT_EQ(f->label(), r.label);
    EXPECT_EQ(f->json_name(), r.json_name.empty() ? LowerCamel(r.name) : r.json_name);
    std::string type_name;
    if (f->message_type() != nullptr) type_name = f->message_type()->full_name();
    if (f->enum_type() != nullptr) type_name = f->enum_type()->full_name();
    EXPECT_EQ(type_name, r.type_name);
  }
}

inline void ExpectEnum(const std::string& full_name,
                       const std::vector<std::pair<int, std::string>>& values) {
  SCOPED_TRACE(full_name);
  const auto* e = google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName(full_name);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->value_count(), static_cast<int>(values.size()));
  for (int i = 0; i < e->value_count(); ++i) {
    EXPECT_EQ(e->value(i)->number(), values[i].first);
    EXPECT_EQ(e->value(i)->name(), values[i].second);
  }
}

inline void ExpectFile(const google::protobuf::FileDescriptor* file, const std::string& package,
                       const std::string& syntax, const std::vector<std::string>& imports) {
  ASSERT_NE(file, nullptr);
  SCOPED_TRACE(file->name());
  EXPECT_EQ(file->package(), package);
  EXPECT_EQ(google::protobuf::FileDescriptor::SyntaxName(file->syntax()), syntax);
  std::vector<std::string> got;
  for (int i = 0; i < file->dependency_count(); ++i) got.push_back(file->dependency(i)->name());
  std::sort(got.begin(), got.end());
  auto want = imports;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// Like ExpectFile, with the imports compared in their declared order.
inline void ExpectFileInOrder(const google::protobuf::FileDescriptor* file,
                              const std::string& package, const std::vector<std::string>& imports) {
  ASSERT_NE(file, nullptr);
  SCOPED_TRACE(file->name());
  EXPECT_EQ(file->package(), package);
  EXPECT_EQ(std::string(google::protobuf::FileDescriptor::SyntaxName(file->syntax())), "proto3");
  std::vector<std::string> got;
  for (int i = 0; i < file->dependency_count(); ++i) got.push_back(file->dependency(i)->name());
  EXPECT_EQ(got, imports);
}

// The top-level message names of `file`, in declaration order (the order
// of their descriptor indices).
inline std::vector<std::string> MessageNames(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> out;
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->index(), i);
    out.push_back(file->message_type(i)->name());
  }
  return out;
}

// A field's type as a table writes it: the scalar type's name, or the
// message or enum name, relative to `package` when it lies in it; "[]"
// before a repeated type, "map<k, v>" for a map.
inline std::string TypeText(const FieldDescriptor* f, const std::string& package) {
  if (f->is_map()) {
    return "map<" + TypeText(f->message_type()->map_key(), package) + ", " +
           TypeText(f->message_type()->map_value(), package) + ">";
  }
  std::string name = f->type_name();
  if (f->message_type() != nullptr) name = f->message_type()->full_name();
  if (f->enum_type() != nullptr) name = f->enum_type()->full_name();
  if (name.rfind(package + ".", 0) == 0) name = name.substr(package.size() + 1);
  return (f->is_repeated() ? "[]" : "") + name;
}

// The fields of `message` in declaration order, "; "-separated, each as
// "<number> <name> <type>" followed by " json=<name>" when the JSON name is
// not the lowerCamelCase form of the field name.
inline std::string FieldsText(const google::protobuf::Descriptor* message) {
  std::string out;
  const std::string& package = message->file()->package();
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldDescriptor* f = message->field(i);
    if (i > 0) out += "; ";
    out += std::to_string(f->number()) + " " + f->name() + " " + TypeText(f, package);
    if (f->json_name() != LowerCamel(f->name())) out += " json=" + f->json_name();
  }
  return out;
}

// The annotated fields of `message`, "; "-separated, each as its name,
// its field behaviours and its validation rules in text form.
inline std::string AnnotationsText(const google::protobuf::Descriptor* message) {
  std::string out;
  for (int i = 0; i < message->field_count(); ++i) {
    const auto& opts = message->field(i)->options();
    std::string text;
    for (int b = 0; b < opts.ExtensionSize(google::api::field_behavior); ++b) {
      text +=
          " " + google::api::FieldBehavior_Name(opts.GetExtension(google::api::field_behavior, b));
    }
    if (opts.HasExtension(validate::rules)) {
      text += " {" + opts.GetExtension(validate::rules).ShortDebugString() + "}";
    }
    if (text.empty()) continue;
    if (!out.empty()) out += "; ";
    out += message->field(i)->name() + text;
  }
  return out;
}

// The path template of the HTTP rule of the method `full_name`, whichever
// HTTP method it binds; empty without one.
inline std::string HttpPath(const std::string& full_name) {
  const auto* m = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(full_name);
  EXPECT_NE(m, nullptr) << full_name;
  if (m == nullptr) return "";
  const auto& http = m->options().GetExtension(google::api::http);
  for (const std::string* p :
       {&http.get(), &http.put(), &http.post(), &http.delete_(), &http.patch()}) {
    if (!p->empty()) return *p;
  }
  return "";
}

// The methods of `service` in declaration order, "; "-separated, each as
// "<name>(<input>) returns ([stream ]<output>)" with the names relative to
// the service's package, followed by " {}" when its options are present but
// empty, or by " {<options in text form>}".
inline std::string MethodsText(const google::protobuf::ServiceDescriptor* service) {
  std::string out;
  const std::string prefix = service->file()->package() + ".";
  auto relative = [&](const std::string& name) {
    return name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
  };
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    if (i > 0) out += "; ";
    out += m->name() + "(" + (m->client_streaming() ? "stream " : "") +
           relative(m->input_type()->full_name()) + ") returns (" +
           (m->server_streaming() ? "stream " : "") + relative(m->output_type()->full_name()) + ")";
    google::protobuf::MethodDescriptorProto proto;
    m->CopyTo(&proto);
    if (proto.has_options()) out += " {" + proto.options().ShortDebugString() + "}";
  }
  return out;
}

}  // namespace api::pkg::proto::schematest

#endif  // API_PKG_PROTO_SCHEMATEST_DESCRIPTOR_TABLE_H_
