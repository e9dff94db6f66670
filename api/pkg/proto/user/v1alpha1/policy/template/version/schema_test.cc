// The policy template version package's schema files against the
// protocol's tables.

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/package_table.h"
#include "api/pkg/proto/user/v1alpha1/policy/template/version/init.h"

namespace api::pkg::proto::user::v1alpha1::policy::template_::version {
namespace {

using namespace api::pkg::proto::schematest;  // NOLINT: test tables

// Also the prefix of full message names: adding ".Version" gives the name that FindMessage looks
// up.
const std::string kPackage = "qalm.user.v1alpha1.policy.template.version";

// Makes sure that the package's two files are in the generated pool before a test looks anything
// up there.
class VersionSchemaTest : public testing::Test {
 protected:
  // GoogleTest calls this before each test of the fixture; that is harmless, as repeated calls of
  // Init do nothing.
  void SetUp() override { Init(); }
};

TEST_F(VersionSchemaTest, FilesFieldsAndOptions) {
  // Each entry gives a file's path, its imports and its messages; the second also names its
  // service. Adding a message or an import to a schema file means adding it here too.
  ExpectFiles(
      kPackage,
      {{"user/v1alpha1/policy/template/version/version.proto",
        {"core/v1alpha1/object/meta.proto", "core/v1alpha1/resource.proto",
         "validate/validate.proto", "google/api/field_behavior.proto",
         "k8s/meta/v1/generated.proto"},
        {"Version", "FullName", "Spec"}},
       {"user/v1alpha1/policy/template/version/version_server.gen.proto",
        {"google/api/annotations.proto", "user/v1alpha1/policy/template/version/version.proto",
         "core/v1alpha1/options/options.proto", "core/v1alpha1/event/event.proto",
         "core/v1alpha1/resource.proto", "validate/validate.proto"},
        {"SearchScope", "GetVersionRequest", "GetVersionResponse", "ListVersionsRequest",
         "ListVersionsResponse", "WatchVersionsRequest", "WatchVersionsResponse",
         "EnumerateVersionsRequest", "EnumerateVersionsResponse"},
        {"VersionResourceService"}}});

  // The part in braces is the field's validation rule. REQUIRED, in the text below, is the
  // separate field behaviour annotation, which is why a field can show both.
  const std::string scope = "{string { sorvik_search_scope: true }}";
  const std::string name = "REQUIRED {string { sorvik_name: true }}";
  // A row holds the message, its fields as number, name and type, and then the annotated fields
  // with their options. Rows such as GetVersionResponse leave out the last text because they have
  // no annotated fields to list.
  const std::vector<MessageRow> rows = {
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
  ExpectMessages(kPackage, rows);
  // The fields of SearchScope start at number 3, and the rows above list only fields in use, so
  // the reserves get a check of their own.
  ExpectSearchScopeReserves(kPackage);

  // Protobuf prints a custom option under its bracketed extension name. The "ptlv" in it is the
  // same short name that VersionTraits::RID puts into identifiers, so the two must change
  // together.
  EXPECT_EQ(FindMessage(kPackage + ".Version")->options().ShortDebugString(),
            "[qalm.machinery.v1alpha1.resource] { plural: \"Versions\" short: \"ptlv\" "
            "supported_methods: GET supported_methods: LIST supported_methods: WATCH "
            "supported_methods: ENUMERATE }");
  // Only Get and List have an HTTP binding, which is why routes.cc compiles two patterns; their
  // paths must match the strings there. Watch and Enumerate stream their responses and show empty
  // options.
  ExpectServices(
      kPackage,
      {{"VersionResourceService",
        "[qalm.machinery.v1alpha1.resource_server_for]: \"Version\" "
        "[qalm.machinery.v1alpha1.backend_server]: \"\"",
        "Get(GetVersionRequest) returns (GetVersionResponse) {[google.api.http] { get: "
        "\"/v1alpha1/policy/templates/{full_name.template_name}/versions/{full_name.name}\" "
        "}}; List(ListVersionsRequest) returns (ListVersionsResponse) {[google.api.http] { "
        "get: \"/v1alpha1/policy/templates/{search_scope.template_name}/versions\" }}; "
        "Watch(WatchVersionsRequest) returns (stream WatchVersionsResponse) {}; "
        "Enumerate(EnumerateVersionsRequest) returns (stream EnumerateVersionsResponse) {}"}});
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::policy::template_::version
