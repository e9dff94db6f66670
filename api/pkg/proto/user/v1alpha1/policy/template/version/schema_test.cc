// The policy template version package's schema files against the
// protocol's tables.

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/descriptor_table.h"
#include "api/pkg/proto/user/v1alpha1/policy/template/version/init.h"

namespace api::pkg::proto::user::v1alpha1::policy::template_::version {
namespace {

using namespace api::pkg::proto::schematest;  // NOLINT: test tables
using google::protobuf::DescriptorPool;

const std::string kPackage = "qalm.user.v1alpha1.policy.template.version";

class VersionSchemaTest : public testing::Test {
 protected:
  void SetUp() override { Init(); }
};

TEST_F(VersionSchemaTest, FilesFieldsAndOptions) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName(
      "user/v1alpha1/policy/template/version/version.proto");
  ASSERT_NE(file, nullptr);
  ExpectFileInOrder(
      file, kPackage,
      {"core/v1alpha1/object/meta.proto", "core/v1alpha1/resource.proto", "validate/validate.proto",
       "google/api/field_behavior.proto", "k8s/meta/v1/generated.proto"});
  EXPECT_EQ(MessageNames(file), (std::vector<std::string>{"Version", "FullName", "Spec"}));
  EXPECT_EQ(file->enum_type_count() + file->service_count() + file->extension_count(), 0);
  const auto* server = DescriptorPool::generated_pool()->FindFileByName(
      "user/v1alpha1/policy/template/version/version_server.gen.proto");
  ASSERT_NE(server, nullptr);
  ExpectFileInOrder(
      server, kPackage,
      {"google/api/annotations.proto", "user/v1alpha1/policy/template/version/version.proto",
       "core/v1alpha1/options/options.proto", "core/v1alpha1/event/event.proto",
       "core/v1alpha1/resource.proto", "validate/validate.proto"});
  EXPECT_EQ(MessageNames(server),
            (std::vector<std::string>{"SearchScope", "GetVersionRequest", "GetVersionResponse",
                                      "ListVersionsRequest", "ListVersionsResponse",
                                      "WatchVersionsRequest", "WatchVersionsResponse",
                                      "EnumerateVersionsRequest", "EnumerateVersionsResponse"}));
  EXPECT_EQ(server->service_count(), 1);

  struct Row {
    std::string message, fields, annotations = "";
  };
  const std::string scope = "{string { sorvik_search_scope: true }}";
  const std::string name = "REQUIRED {string { sorvik_name: true }}";
  const std::vector<Row> rows = {
      {"Version",
       "1 type qalm.machinery.v1alpha1.object.Type; 2 full_name FullName; "
       "3 meta qalm.machinery.v1alpha1.object.Meta; 4 spec Spec",
       "full_name IMMUTABLE {message { required: true }}"},
      {"FullName", "1 org_id string; 2 template_name string; 3 name string",
       "org_id OUTPUT_ONLY; template_name " + name + "; name " + name},
      {"Spec",
       "1 template_type string; 2 object_type string; 3 object string; 4 deprecated bool; "
       "5 data_inventory []k8s.io.apimachinery.pkg.apis.meta.v1.GroupVersionKind",
       "template_type {string { in: \"OPAGatekeeper\" }}; object_type {string { in: "
       "\"ConstraintTemplate\" }}; deprecated OUTPUT_ONLY"},
      {"SearchScope", "3 template_name string; 4 name string",
       "template_name " + scope + "; name " + scope},
      {"GetVersionRequest", "1 full_name FullName", "full_name {message { required: true }}"},
      {"GetVersionResponse", "1 version Version"},
      {"ListVersionsRequest",
       "1 search_scope SearchScope; 2 sort_by string; 3 query string; 4 pagination "
       "qalm.machinery.v1alpha1.options.OffsetPaginationOptions; 5 include_total_count bool"},
      {"ListVersionsResponse", "1 versions []Version; 2 total_count uint64"},
      {"WatchVersionsRequest", "1 search_scope SearchScope"},
      {"WatchVersionsResponse",
       "1 version Version; 2 event_type qalm.machinery.v1alpha1.event.Type"},
      {"EnumerateVersionsRequest", "1 query string; 2 search_scope SearchScope"},
      {"EnumerateVersionsResponse", "1 version Version"},
  };
  for (const auto& r : rows) {
    const auto* d = FindMessage(kPackage + "." + r.message);
    ASSERT_NE(d, nullptr) << r.message;
    EXPECT_EQ(FieldsText(d), r.fields) << r.message;
    EXPECT_EQ(AnnotationsText(d), r.annotations) << r.message;
    const bool scope_row = r.message == "SearchScope";
    EXPECT_EQ(d->reserved_range_count(), scope_row ? 2 : 0) << r.message;
    EXPECT_EQ(d->reserved_name_count(), scope_row ? 2 : 0) << r.message;
  }
  const auto* scope_d = FindMessage(kPackage + ".SearchScope");
  EXPECT_EQ(scope_d->reserved_range(0)->start, 1);
  EXPECT_EQ(scope_d->reserved_range(1)->start, 2);
  EXPECT_EQ(scope_d->reserved_name(0), "group");
  EXPECT_EQ(scope_d->reserved_name(1), "org_id");

  EXPECT_EQ(FindMessage(kPackage + ".Version")->options().ShortDebugString(),
            "[qalm.machinery.v1alpha1.resource] { plural: \"Versions\" short: \"ptlv\" "
            "supported_methods: GET supported_methods: LIST supported_methods: WATCH "
            "supported_methods: ENUMERATE }");
  const auto* s =
      DescriptorPool::generated_pool()->FindServiceByName(kPackage + ".VersionResourceService");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->options().ShortDebugString(),
            "[qalm.machinery.v1alpha1.resource_server_for]: \"Version\" "
            "[qalm.machinery.v1alpha1.backend_server]: \"\"");
  EXPECT_EQ(MethodsText(s),
            "Get(GetVersionRequest) returns (GetVersionResponse) {[google.api.http] { get: "
            "\"/v1alpha1/policy/templates/{full_name.template_name}/versions/{full_name.name}\" "
            "}}; List(ListVersionsRequest) returns (ListVersionsResponse) {[google.api.http] { "
            "get: \"/v1alpha1/policy/templates/{search_scope.template_name}/versions\" }}; "
            "Watch(WatchVersionsRequest) returns (stream WatchVersionsResponse) {}; "
            "Enumerate(EnumerateVersionsRequest) returns (stream EnumerateVersionsResponse) {}");
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::policy::template_::version
