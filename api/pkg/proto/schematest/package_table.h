#ifndef API_PKG_PROTO_SCHEMATEST_PACKAGE_TABLE_H_
#define API_PKG_PROTO_SCHEMATEST_PACKAGE_TABLE_H_

// Table-driven checks of one schema package as a whole: its files, its
// messages' fields and annotations, and its services, each table row in the
// text forms of descriptor_table.h. The API packages' schema tests share
// them so that each test holds only its package's tables.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/pkg/proto/schematest/descriptor_table.h"

namespace api::pkg::proto::schematest {

// One schema file: its imports in declared order and its top-level
// messages, services and enums in declaration order.
struct FileRow {
  std::string path;
  std::vector<std::string> imports, messages, services = {}, enums = {};
};

// Checks each row's file: in `package`, proto3, its imports, messages,
// services and enums as listed, and no extensions.
inline void ExpectFiles(const std::string& package, const std::vector<FileRow>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(r.path);
    ASSERT_NE(file, nullptr);
    ExpectFileInOrder(file, package, r.imports);
    EXPECT_EQ(MessageNames(file), r.messages);
    std::vector<std::string> services, enums;
    for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i)->name());
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
    EXPECT_EQ(services, r.services);
    EXPECT_EQ(enums, r.enums);
    EXPECT_EQ(file->extension_count(), 0);
  }
}

// One message: its fields as FieldsText writes them and its annotations as
// AnnotationsText writes them.
struct MessageRow {
  std::string message, fields, annotations = "";
};

// Checks each row's message of `package`; every message but the search
// scope, whose reservations ExpectSearchScopeReserves checks, reserves
// nothing.
inline void ExpectMessages(const std::string& package, const std::vector<MessageRow>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    const auto* d = FindMessage(package + "." + r.message);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(FieldsText(d), r.fields);
    EXPECT_EQ(AnnotationsText(d), r.annotations);
    if (r.message != "SearchScope") {
      EXPECT_EQ(d->reserved_range_count(), 0);
      EXPECT_EQ(d->reserved_name_count(), 0);
    }
  }
}

// Checks that `package`.SearchScope reserves the numbers 1 and 2 and the
// names of the fields it once had there, "group" and "org_id".
inline void ExpectSearchScopeReserves(const std::string& package) {
  const auto* d = FindMessage(package + ".SearchScope");
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->reserved_range_count(), 2);
  EXPECT_EQ(d->reserved_range(0)->start, 1);
  EXPECT_EQ(d->reserved_range(0)->end, 2);
  EXPECT_EQ(d->reserved_range(1)->start, 2);
  EXPECT_EQ(d->reserved_range(1)->end, 3);
  ASSERT_EQ(d->reserved_name_count(), 2);
  EXPECT_EQ(d->reserved_name(0), "group");
  EXPECT_EQ(d->reserved_name(1), "org_id");
}

// One service: its options in text form and its methods as MethodsText
// writes them.
struct ServiceRow {
  std::string service, options, methods;
};

// Checks each row's service of `package`.
inline void ExpectServices(const std::string& package, const std::vector<ServiceRow>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.service);
    const auto* s = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
        package + "." + r.service);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->options().ShortDebugString(), r.options);
    EXPECT_EQ(MethodsText(s), r.methods);
  }
}

}  // namespace api::pkg::proto::schematest

#endif  // API_PKG_PROTO_SCHEMATEST_PACKAGE_TABLE_H_
