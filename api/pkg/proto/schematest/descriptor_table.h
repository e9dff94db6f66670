#ifndef API_PKG_PROTO_SCHEMATEST_DESCRIPTOR_TABLE_H_
#define API_PKG_PROTO_SCHEMATEST_DESCRIPTOR_TABLE_H_

// Table-driven checks of compiled schemas against the field tables of the
// protocol: numbers, names, labels, types, JSON names, in declaration order.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace api::pkg::proto::schematest

#endif  // API_PKG_PROTO_SCHEMATEST_DESCRIPTOR_TABLE_H_
