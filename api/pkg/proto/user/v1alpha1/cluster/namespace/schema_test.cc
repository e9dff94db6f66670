// The namespace package's schema files against the protocol's tables.

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/package_table.h"
#include "api/pkg/proto/user/v1alpha1/cluster/namespace/init.h"
#include "pb/core/v1alpha1/resource.pb.h"
#include "pb/user/v1alpha1/cluster/namespace/namespace_server.gen.pb.h"

namespace api::pkg::proto::user::v1alpha1::cluster::namespace_ {
namespace {

using namespace api::pkg::proto::schematest;  // NOLINT: test tables
namespace pb = ::qalm::user::v1alpha1::cluster::namespace_;

// The package name as the schema spells it. The C++ namespace has a trailing underscore because
// namespace is a keyword, but lookups in the descriptor pool need the name without it.
const std::string kPackage = "qalm.user.v1alpha1.cluster.namespace";

// Looking up a message or file by name works only once its file is in the generated pool, so each
// test starts with Init, which asks for one descriptor from each file.
class NamespaceSchemaTest : public testing::Test {
 protected:
  void SetUp() override { Init(); }
};

TEST_F(NamespaceSchemaTest, FilesImportsAndDeclarationOrder) {
  // Each row gives a file's path, its imports, its top-level messages and, where it has them, its
  // services. The first file declares no service, so its row stops after the messages. Nested
  // types are not listed here; those of Status are checked further down.
  const std::vector<FileRow> rows = {
      {"user/v1alpha1/cluster/namespace/namespace.proto",
       {"core/v1alpha1/object/meta.proto", "core/v1alpha1/resource.proto",
        "validate/validate.proto", "google/api/field_behavior.proto",
        "core/v1alpha1/status/condition.proto"},
       {"Namespace", "FullName", "Spec", "Status"}},
      {"user/v1alpha1/cluster/namespace/namespace_server.gen.proto",
       {"google/api/annotations.proto", "user/v1alpha1/cluster/namespace/namespace.proto",
        "core/v1alpha1/options/options.proto", "core/v1alpha1/event/event.proto",
        "core/v1alpha1/resource.proto", "validate/validate.proto"},
       {"SearchScope", "GetNamespaceRequest", "GetNamespaceResponse", "ListNamespacesRequest",
        "ListNamespacesResponse", "CreateNamespaceRequest", "CreateNamespaceResponse",
        "UpdateNamespaceRequest", "UpdateNamespaceResponse", "DeleteNamespaceRequest",
        "DeleteNamespaceResponse", "WatchNamespacesRequest", "WatchNamespacesResponse",
        "EnumerateNamespacesRequest", "EnumerateNamespacesResponse"},
       {"NamespaceResourceService"}},
      {"user/v1alpha1/cluster/namespace/namespace_apply.gen.proto",
       {"core/v1alpha1/resource.proto", "google/api/annotations.proto",
        "user/v1alpha1/cluster/namespace/namespace.proto", "validate/validate.proto"},
       {"ApplyNamespaceRequest", "ApplyNamespaceResponse"},
       {"NamespaceApplyHelper"}},
      {"user/v1alpha1/cluster/namespace/namespace_iam.gen.proto",
       {"google/api/annotations.proto", "user/v1alpha1/cluster/namespace/namespace.proto",
        "core/v1alpha1/policy/iampolicy.proto", "core/v1alpha1/resource.proto",
        "validate/validate.proto"},
       {"TestNamespaceIAMPermissionsRequest", "TestNamespaceIAMPermissionsResponse"},
       {"NamespaceIAMPolicy"}},
  };
  ExpectFiles(kPackage, rows);
  const auto* status = pb::Status::descriptor();
  ASSERT_EQ(status->enum_type_count(), 1);
  // The numbers are what goes over the wire and into stored data, so a phase may be renamed with
  // care but must not be renumbered. Zero is the value read when no phase was set.
  ExpectEnum(kPackage + ".Status.Phase", {{0, "PHASE_UNSPECIFIED"},
                                          {1, "CREATING"},
                                          {2, "ATTACHING"},
                                          {3, "UPDATING"},
                                          {4, "READY"},
                                          {5, "ERROR"}});
  // Status declares no nested message of its own. The one counted here is the entry type that
  // protobuf generates for the map field conditions, named after the field: ConditionsEntry.
  ASSERT_EQ(status->nested_type_count(), 1);
  EXPECT_EQ(status->nested_type(0)->name(), "ConditionsEntry");
  EXPECT_EQ(pb::Status_Phase_Name(pb::Status::ATTACHING), "ATTACHING");
  pb::Status_Phase phase;
  // Parsing a phase name is case-sensitive: READY is found and ready is not.
  EXPECT_TRUE(pb::Status_Phase_Parse("READY", &phase));
  EXPECT_FALSE(pb::Status_Phase_Parse("ready", &phase));
}

TEST_F(NamespaceSchemaTest, FieldsBehavioursAndRules) {
  // The two rule texts that many rows share, spelled as the validation option prints them. A
  // required message has to be present, though it may be empty as far as this rule goes.
  const std::string required = "{message { required: true }}";
  const std::string scope = "{string { sorvik_search_scope: true }}";
  // Each row lists a message's fields as number, name and type, with [] for a repeated field and
  // short names for types of this package. The optional last text names only the fields that carry
  // a behaviour or a rule: in Spec, workspace_name is REQUIRED and has a name rule, while attach
  // is IMMUTABLE and has no rule. REQUIRED as a behaviour is separate from a validation rule, so
  // vorthal_namespace in FullName has the first without the second.
  const std::vector<MessageRow> rows = {
      {"Namespace",
       "1 type qalm.machinery.v1alpha1.object.Type; 2 full_name FullName; "
       "3 meta qalm.machinery.v1alpha1.object.Meta; 4 spec Spec; 5 status Status",
       "full_name IMMUTABLE " + required + "; spec " + required + "; status OUTPUT_ONLY"},
      {"FullName",
       "1 org_id string; 2 vorthal_namespace string; 3 cluster_name string; 4 name string",
       "org_id OUTPUT_ONLY; vorthal_namespace REQUIRED; cluster_name REQUIRED {string { "
       "cluster_name: true }}; name REQUIRED {string { sorvik_name: true }}"},
      {"Spec", "1 workspace_name string; 2 attach bool",
       "workspace_name REQUIRED {string { sorvik_name: true }}; attach IMMUTABLE"},
      {"Status",
       "1 phase Status.Phase; 2 phase_info string; 3 available_phases []Status.Phase; "
       "4 conditions map<string, qalm.machinery.v1alpha1.status.Condition>"},
      {"SearchScope",
       "3 vorthal_namespace string; 4 cluster_name string; 5 name string; "
       "6 workspace_name string",
       "vorthal_namespace " + scope + "; cluster_name " + scope + "; name " + scope +
           "; workspace_name " + scope},
      {"GetNamespaceRequest", "1 full_name FullName", "full_name " + required},
      {"GetNamespaceResponse", "1 namespace Namespace"},
      {"ListNamespacesRequest",
       "1 search_scope SearchScope; 2 sort_by string; 3 query string; 4 pagination "
       "qalm.machinery.v1alpha1.options.OffsetPaginationOptions; 5 include_total_count bool"},
      {"ListNamespacesResponse", "1 namespaces []Namespace; 2 total_count uint64"},
      {"CreateNamespaceRequest", "1 namespace Namespace", "namespace " + required},
      {"CreateNamespaceResponse", "1 namespace Namespace"},
      {"UpdateNamespaceRequest", "1 namespace Namespace", "namespace " + required},
      {"UpdateNamespaceResponse", "1 namespace Namespace"},
      {"DeleteNamespaceRequest", "1 full_name FullName", "full_name " + required},
      {"DeleteNamespaceResponse", "1 message string"},
      {"WatchNamespacesRequest", "1 search_scope SearchScope"},
      {"WatchNamespacesResponse",
       "1 namespace Namespace; 2 event_type qalm.machinery.v1alpha1.event.Type"},
      {"EnumerateNamespacesRequest", "1 query string; 2 search_scope SearchScope"},
      {"EnumerateNamespacesResponse", "1 namespace Namespace"},
      {"ApplyNamespaceRequest", "1 namespace Namespace", "namespace " + required},
      {"ApplyNamespaceResponse", "1 namespace Namespace"},
      {"TestNamespaceIAMPermissionsRequest", "1 full_name FullName; 2 permissions []string",
       "full_name " + required + "; permissions {repeated { min_items: 1 }}"},
      {"TestNamespaceIAMPermissionsResponse", "1 permissions []string; 2 uid string"},
  };
  ExpectMessages(kPackage, rows);
  // The rows above show only fields in use, where SearchScope starts at number 3, so what it
  // reserves needs a check of its own.
  ExpectSearchScopeReserves(kPackage);
  // The C++ accessor is namespace_() because of the keyword, but the JSON key must stay plain
  // namespace for clients.
  EXPECT_EQ(pb::GetNamespaceResponse::descriptor()->field(0)->json_name(), "namespace");
}

TEST_F(NamespaceSchemaTest, ResourceAndServiceOptions) {
  // The whole resource option is compared as one text, so adding a printer column, a search
  // shortcut or a supported method to the schema means changing this string too. Repeated values
  // print in declared order, one after another.
  EXPECT_EQ(pb::Namespace::descriptor()->options().ShortDebugString(),
            "[qalm.machinery.v1alpha1.resource] { plural: \"Namespaces\" short: \"ns\" iam: true "
            "printer: \"Name:full_name.name\" printer: \"ClusterName:full_name.cluster_name\" "
            "printer: \"Labels:meta.labels\" search_shortcuts { name: \"workspace_name\" "
            "help_text: \"Filter by workspace name\" } supported_methods: GET supported_methods: "
            "LIST supported_methods: CREATE supported_methods: UPDATE supported_methods: DELETE "
            "supported_methods: WATCH supported_methods: ENUMERATE supported_methods: APPLY }");
  // The printed text leaves out fields that are not set, so the shortcut's sequence is read
  // directly to show that it comes out as 0.
  const auto& shortcut = pb::Namespace::descriptor()
                             ->options()
                             .GetExtension(qalm::machinery::v1alpha1::resource)
                             .search_shortcuts(0);
  EXPECT_EQ(shortcut.sequence(), 0) << "sequence is unset";
  // Of the messages in namespace.proto only Namespace is a resource. A size of zero shows that the
  // options of these four, SearchScope included, hold nothing at all, not even an unknown
  // extension.
  for (const char* m : {"FullName", "Spec", "Status", "SearchScope"}) {
    EXPECT_EQ(FindMessage(kPackage + "." + m)->options().ByteSizeLong(), 0u) << m;
  }

  // This option is common to all three services; NamespaceResourceService also names the resource
  // it serves.
  const std::string backend = "[qalm.machinery.v1alpha1.backend_server]: \"\"";
  // Each row gives a service, its options and its methods with request, response and HTTP rule.
  // The paths here are the source of the patterns in routes.cc, so a change to one has to be made
  // in the other. Watch and Enumerate stream their responses and have no HTTP rule, which is why
  // the route table has no entry for them. Methods with body "*" read the whole remaining request
  // from the body, so only Get, List and Delete have query filters.
  ExpectServices(
      kPackage,
      {
          {"NamespaceResourceService",
           "[qalm.machinery.v1alpha1.resource_server_for]: \"Namespace\" " + backend,
           "Get(GetNamespaceRequest) returns (GetNamespaceResponse) {[google.api.http] { get: "
           "\"/v1alpha1/clusters/{full_name.cluster_name}/namespaces/{full_name.name}\" }}; "
           "List(ListNamespacesRequest) returns (ListNamespacesResponse) {[google.api.http] { get: "
           "\"/v1alpha1/clusters/{search_scope.cluster_name}/namespaces\" }}; "
           "Create(CreateNamespaceRequest) returns (CreateNamespaceResponse) {[google.api.http] { "
           "post: \"/v1alpha1/clusters/{namespace.full_name.cluster_name}/namespaces\" body: \"*\" "
           "}}; Update(UpdateNamespaceRequest) returns (UpdateNamespaceResponse) "
           "{[google.api.http] "
           "{ put: \"/v1alpha1/clusters/{namespace.full_name.cluster_name}/namespaces/"
           "{namespace.full_name.name}\" body: \"*\" }}; Delete(DeleteNamespaceRequest) returns "
           "(DeleteNamespaceResponse) {[google.api.http] { delete: "
           "\"/v1alpha1/clusters/{full_name.cluster_name}/namespaces/{full_name.name}\" }}; "
           "Watch(WatchNamespacesRequest) returns (stream WatchNamespacesResponse) {}; "
           "Enumerate(EnumerateNamespacesRequest) returns (stream EnumerateNamespacesResponse) {}"},
          {"NamespaceApplyHelper", backend,
           "Apply(ApplyNamespaceRequest) returns (ApplyNamespaceResponse) {[google.api.http] { "
           "post: "
           "\"/v1alpha1/clusters/{namespace.full_name.cluster_name}/namespaces:apply\" body: \"*\" "
           "}}"},
          {"NamespaceIAMPolicy", backend,
           "TestPermissions(TestNamespaceIAMPermissionsRequest) returns "
           "(TestNamespaceIAMPermissionsResponse) {[google.api.http] { post: "
           "\"/v1alpha1/clusters/{full_name.cluster_name}/namespaces:iam/{full_name.name}/"
           "testPermissions\" body: \"*\" }}"},
      });
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::cluster::namespace_
