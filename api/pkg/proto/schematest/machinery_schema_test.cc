// The machinery, Kubernetes and annotation schemas against the protocol's
// tables.

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/descriptor_table.h"
#include "pb/core/v1alpha1/event/event.pb.h"
#include "pb/core/v1alpha1/object/meta.pb.h"
#include "pb/core/v1alpha1/options/options.pb.h"
#include "pb/core/v1alpha1/patch/operation.pb.h"
#include "pb/core/v1alpha1/policy/iampolicy.pb.h"
#include "pb/core/v1alpha1/resource.pb.h"
#include "pb/core/v1alpha1/status/condition.pb.h"
#include "pb/core/v1alpha1/status/health.pb.h"
#include "pb/core/v1alpha1/status/phase.pb.h"
#include "pb/google/api/annotations.pb.h"
#include "pb/google/api/field_behavior.pb.h"
#include "pb/k8s/meta/v1/generated.pb.h"
#include "pb/k8s/runtime/generated.pb.h"
#include "pb/validate/validate.pb.h"

// Several rules of the family are deprecated in the rule schema; reading
// them here is the point.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace api::pkg::proto::schematest {
namespace {

using F = FieldDescriptor;
namespace machinery = qalm::machinery::v1alpha1;

// Checks the metadata shared by the resources: the field tables first, then which fields are
// output only, then the validation rules.
TEST(MetaSchemaTest, Messages) {
  const std::string p = "qalm.machinery.v1alpha1.object.";
  ExpectFile(machinery::object::Meta::descriptor()->file(), "qalm.machinery.v1alpha1.object",
             "proto3",
             {"google/protobuf/timestamp.proto", "google/api/field_behavior.proto",
              "validate/validate.proto"});
  EXPECT_EQ(machinery::object::Meta::descriptor()->file()->name(),
            "core/v1alpha1/object/meta.proto");
  ExpectFields(p + "Type", {{1, "kind", F::TYPE_STRING},
                            {2, "version", F::TYPE_STRING},
                            {3, "package", F::TYPE_STRING}});
  const std::string ts = "google.protobuf.Timestamp";
  // A map field appears in a descriptor as a repeated message whose type is a nested entry named
  // after the field, so labels becomes Meta.LabelsEntry. That is why both maps have a message type
  // and kRepeated here.
  ExpectFields(p + "Meta",
               {{1, "uid", F::TYPE_STRING},
                {2, "generation", F::TYPE_INT64},
                {3, "resource_version", F::TYPE_STRING},
                {4, "creation_time", F::TYPE_MESSAGE, ts},
                {5, "update_time", F::TYPE_MESSAGE, ts},
                {6, "description", F::TYPE_STRING},
                {7, "labels", F::TYPE_MESSAGE, p + "Meta.LabelsEntry", kRepeated},
                {8, "annotations", F::TYPE_MESSAGE, p + "Meta.AnnotationsEntry", kRepeated},
                {9, "parent_references", F::TYPE_MESSAGE, p + "Reference", kRepeated}});
  // The row above would also match an ordinary repeated message called LabelsEntry. is_map
  // confirms that the entry type is marked as a map entry.
  EXPECT_TRUE(Field(p + "Meta", "labels")->is_map());
  EXPECT_TRUE(Field(p + "Meta", "annotations")->is_map());
  ExpectFields(p + "RID", {{1, "value", F::TYPE_STRING}});
  ExpectFields(p + "UID", {{1, "value", F::TYPE_STRING}});
  ExpectFields(p + "Reference", {{1, "rid", F::TYPE_STRING}, {2, "uid", F::TYPE_STRING}});

  // Compared as a whole list, so a field with a further behavior next to OUTPUT_ONLY fails too.
  const std::vector<int> out_only = {google::api::OUTPUT_ONLY};
  // This loop and the next divide the nine fields of Meta between them: five are output only and
  // four have no behavior. A new field in Meta belongs in one of the two lists.
  for (const char* f : {"uid", "generation", "creation_time", "update_time", "parent_references"})
    EXPECT_EQ(Behaviors(p + "Meta", f), out_only) << f;
  for (const char* f : {"resource_version", "description", "labels", "annotations"})
    EXPECT_TRUE(Behaviors(p + "Meta", f).empty()) << f;
  // max_len counts characters rather than bytes, so 256 characters outside ASCII are still within
  // this limit.
  EXPECT_EQ(Rules(p + "Meta", "description").string().max_len(), 256u);
  EXPECT_TRUE(Rules(p + "Meta", "labels").map().sorvik_labels());
  EXPECT_TRUE(Rules(p + "Meta", "annotations").map().sorvik_annotations());
  // Tested with HasExtension since Rules would return default rules here and could not show that
  // none are attached.
  EXPECT_FALSE(Field(p + "Meta", "parent_references")->options().HasExtension(validate::rules));
}

TEST(EventAndPatchSchemaTest, Messages) {
  // Type is a top-level enum, so the file is reached through the enum's descriptor instead of a
  // message's.
  ExpectFile(google::protobuf::GetEnumDescriptor<machinery::event::Type>()->file(),
             "qalm.machinery.v1alpha1.event", "proto3", {});
  ExpectEnum("qalm.machinery.v1alpha1.event.Type",
             {{0, "TYPE_UNSPECIFIED"}, {1, "CREATE"}, {2, "UPDATE"}, {3, "DELETE"}});
  const auto* file = machinery::patch::Operation::descriptor()->file();
  EXPECT_EQ(file->name(), "core/v1alpha1/patch/operation.proto");
  ExpectFile(file, "qalm.machinery.v1alpha1.patch", "proto3",
             {"google/protobuf/struct.proto", "validate/validate.proto"});
  // This prefix is the message name itself, without a trailing dot, because the enum checked below
  // is nested in Operation and is named by adding .Type.
  const std::string p = "qalm.machinery.v1alpha1.patch.Operation";
  ExpectFields(p, {{1, "op", F::TYPE_ENUM, p + ".Type"},
                   {2, "path", F::TYPE_STRING},
                   {3, "value", F::TYPE_MESSAGE, "google.protobuf.Value"},
                   {4, "from", F::TYPE_STRING}});
  // The lower-case names are the operation names of JSON Patch. Protobuf JSON writes an enum value
  // by its name, so add is printed as "add", and changing the case would change that JSON.
  ExpectEnum(p + ".Type", {{0, "type_unspecified"},
                           {1, "add"},
                           {2, "remove"},
                           {3, "replace"},
                           {4, "test"},
                           {5, "copy"},
                           {6, "move"}});
  for (const char* f : {"path", "from"}) {
    // Kept in a local because Rules returns by value, and the string rules read below are a
    // reference into it.
    auto r = Rules(p, f);
    EXPECT_TRUE(r.string().ignore_empty()) << f;
    // ignore_empty alone: nothing else is set in the string rules.
    validate::StringRules only;
    // Comparing the encoded bytes with a message that has this one flag set shows that no other
    // string rule is present, without naming each rule. A rule added to path or from would
    // lengthen the encoding and fail.
    only.set_ignore_empty(true);
    EXPECT_EQ(r.string().SerializeAsString(), only.SerializeAsString()) << f;
  }
}

// Condition, ResourceHealth and ResourcePhase share a package but come from three files. The enums
// are nested in their messages, so value names may repeat: ERROR is 1 in Condition.Severity and 7
// in ResourcePhase.Phase.
TEST(StatusSchemaTest, Messages) {
  const std::string p = "qalm.machinery.v1alpha1.status.";
  EXPECT_EQ(machinery::status::Condition::descriptor()->file()->name(),
            "core/v1alpha1/status/condition.proto");
  EXPECT_EQ(machinery::status::ResourceHealth::descriptor()->file()->name(),
            "core/v1alpha1/status/health.proto");
  EXPECT_EQ(machinery::status::ResourcePhase::descriptor()->file()->name(),
            "core/v1alpha1/status/phase.proto");
  // The two enum types are nested, so their full names go through the message, as in
  // Condition.Status.
  ExpectFields(p + "Condition",
               {{1, "type", F::TYPE_STRING},
                {2, "status", F::TYPE_ENUM, p + "Condition.Status"},
                {3, "severity", F::TYPE_ENUM, p + "Condition.Severity"},
                {4, "last_transition_time", F::TYPE_MESSAGE, "google.protobuf.Timestamp"},
                {5, "reason", F::TYPE_STRING},
                {6, "message", F::TYPE_STRING}});
  ExpectEnum(p + "Condition.Status", {{0, "STATUS_UNSPECIFIED"}, {1, "TRUE"}, {2, "FALSE"}});
  ExpectEnum(p + "Condition.Severity",
             {{0, "SEVERITY_UNSPECIFIED"}, {1, "ERROR"}, {2, "WARNING"}, {3, "INFO"}});
  ExpectFields(p + "ResourceHealth", {{1, "health", F::TYPE_ENUM, p + "ResourceHealth.Health"},
                                      {2, "message", F::TYPE_STRING}});
  ExpectEnum(p + "ResourceHealth.Health", {{0, "HEALTH_UNSPECIFIED"},
                                           {1, "HEALTHY"},
                                           {2, "WARNING"},
                                           {3, "UNHEALTHY"},
                                           {4, "DISCONNECTED"}});
  ExpectFields(p + "ResourcePhase",
               {{1, "phase", F::TYPE_ENUM, p + "ResourcePhase.Phase"},
                {2, "message", F::TYPE_STRING},
                {3, "available_phases", F::TYPE_ENUM, p + "ResourcePhase.Phase", kRepeated}});
  // Packing is not part of a FieldRow, so it is checked on its own. It decides the encoding:
  // packed values share one length-delimited record, while unpacked ones each get a tag.
  EXPECT_TRUE(Field(p + "ResourcePhase", "available_phases")->is_packed());
  ExpectEnum(p + "ResourcePhase.Phase", {{0, "PHASE_UNSPECIFIED"},
                                         {1, "PENDING"},
                                         {2, "PROCESSING"},
                                         {3, "CREATING"},
                                         {4, "COMPLETE"},
                                         {5, "READY"},
                                         {6, "DELETING"},
                                         {7, "ERROR"},
                                         {8, "DETACHING"}});
  EXPECT_EQ(machinery::options::OffsetPaginationOptions::descriptor()->file()->name(),
            "core/v1alpha1/options/options.proto");
  // Lies outside the status package, hence the name written in full. ListFeaturesRequest uses this
  // message for its pagination field.
  ExpectFields("qalm.machinery.v1alpha1.options.OffsetPaginationOptions",
               {{1, "offset", F::TYPE_UINT64}, {2, "size", F::TYPE_UINT64}});
}

// Checks the custom options that other schemas attach to messages, fields and services, then the
// Resource message that the first of them carries.
TEST(ResourceOptionsSchemaTest, Extensions) {
  const auto* file = machinery::Resource::descriptor()->file();
  EXPECT_EQ(file->name(), "core/v1alpha1/resource.proto");
  ExpectFile(file, "qalm.machinery.v1alpha1", "proto3", {"google/protobuf/descriptor.proto"});
  // Expected extension: its short name, the full name of the options message it extends, its
  // number, its type and its JSON name. ExpectFields walks the fields of a message and so does not
  // cover extensions declared at file level.
  struct Ext {
    std::string name, extendee;
    int number;
    F::Type type;
    std::string json;
  };
  // Rows follow declaration order, not number order: 71240 and 71241 stand before 71238. The
  // numbers identify the options in encoded descriptors, so changing one makes options written
  // under the old number unreadable by name.
  const std::vector<Ext> want = {
      {"resource", "google.protobuf.MessageOptions", 71200, F::TYPE_MESSAGE, "resource"},
      {"read_only", "google.protobuf.FieldOptions", 71240, F::TYPE_BOOL, "readOnly"},
      {"immutable", "google.protobuf.FieldOptions", 71241, F::TYPE_BOOL, "immutable"},
      {"resource_server_for", "google.protobuf.ServiceOptions", 71238, F::TYPE_STRING,
       "resourceServerFor"},
      {"resource_helper_for", "google.protobuf.ServiceOptions", 71239, F::TYPE_STRING,
       "resourceHelperFor"},
      {"backend_server", "google.protobuf.ServiceOptions", 71242, F::TYPE_STRING, "backendServer"}};
  // Fatal so that the loop can index the table by extension index, and so that an extension
  // without a row is noticed.
  ASSERT_EQ(file->extension_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->extension_count(); ++i) {
    const F* e = file->extension(i);
    EXPECT_EQ(e->name(), want[i].name);
    // For an extension, containing_type() is the message being extended, not the scope where the
    // extension is declared.
    EXPECT_EQ(e->containing_type()->full_name(), want[i].extendee);
    EXPECT_EQ(e->number(), want[i].number);
    EXPECT_EQ(e->type(), want[i].type);
    EXPECT_EQ(e->json_name(), want[i].json);
  }
  // These numbers are what supported_methods stores. Intent lists PATCH, WATCH and ENUMERATE,
  // which are held as 5, 7 and 8.
  ExpectEnum("qalm.machinery.v1alpha1.SupportedMethods", {{0, "METHOD_UNSPECIFIED"},
                                                          {1, "GET"},
                                                          {2, "LIST"},
                                                          {3, "CREATE"},
                                                          {4, "UPDATE"},
                                                          {5, "PATCH"},
                                                          {6, "DELETE"},
                                                          {7, "WATCH"},
                                                          {8, "ENUMERATE"},
                                                          {9, "APPLY"}});
  const std::string p = "qalm.machinery.v1alpha1.";
  // The backend_server field, number 16, is separate from the service option of the same name
  // declared in this file. The printer row passes an empty type name just to reach the label that
  // follows it.
  ExpectFields(p + "Resource",
               {{1, "plural", F::TYPE_STRING},
                {2, "short", F::TYPE_STRING},
                {3, "singleton", F::TYPE_BOOL},
                {4, "reuse_short", F::TYPE_BOOL},
                {5, "iam", F::TYPE_BOOL},
                {6, "iam_read_only", F::TYPE_BOOL},
                {7, "printer", F::TYPE_STRING, "", kRepeated},
                {8, "helper", F::TYPE_BOOL},
                {9, "policy", F::TYPE_BOOL},
                {10, "no_gen", F::TYPE_BOOL},
                {11, "search_shortcuts", F::TYPE_MESSAGE, p + "SearchShortcut", kRepeated},
                {12, "supported_methods", F::TYPE_ENUM, p + "SupportedMethods", kRepeated},
                {13, "force_delete", F::TYPE_BOOL},
                {14, "extra_delete_field", F::TYPE_MESSAGE, p + "BooleanField"},
                {15, "pattern", F::TYPE_STRING},
                {16, "backend_server", F::TYPE_STRING},
                {17, "has_dynamic_scope", F::TYPE_BOOL},
                {18, "use_custom_search_scope", F::TYPE_BOOL},
                {19, "children_with_id", F::TYPE_BOOL}});
  // With packing, the three methods of Intent are encoded as one record: tag 0x62 for field 12,
  // length 3, then the bytes 05 07 08.
  EXPECT_TRUE(Field(p + "Resource", "supported_methods")->is_packed());
  ExpectFields(p + "SearchShortcut", {{1, "name", F::TYPE_STRING},
                                      {2, "help_text", F::TYPE_STRING},
                                      {3, "sequence", F::TYPE_INT32}});
  ExpectFields(p + "BooleanField",
               {{1, "name", F::TYPE_STRING}, {2, "description", F::TYPE_STRING}});
}

// Checks the policy messages and the rules on names, roles and subject lists.
TEST(IAMPolicySchemaTest, MessagesAndRules) {
  const auto* file = machinery::policy::IAMPolicy::descriptor()->file();
  EXPECT_EQ(file->name(), "core/v1alpha1/policy/iampolicy.proto");
  ExpectFile(file, "qalm.machinery.v1alpha1.policy", "proto3",
             {"core/v1alpha1/object/meta.proto", "validate/validate.proto"});
  const std::string p = "qalm.machinery.v1alpha1.policy.";
  ExpectFields(p + "Subject",
               {{1, "name", F::TYPE_STRING}, {2, "kind", F::TYPE_ENUM, p + "Subject.Kind"}});
  ExpectEnum(p + "Subject.Kind", {{0, "KIND_UNSPECIFIED"},
                                  {1, "GROUP"},
                                  {2, "SERVICEACCOUNT"},
                                  {3, "USER"},
                                  {4, "K8S_SERVICEACCOUNT"}});
  ExpectFields(p + "RoleBinding", {{1, "role", F::TYPE_STRING},
                                   {2, "subjects", F::TYPE_MESSAGE, p + "Subject", kRepeated}});
  // The policy reuses Meta from the object package, which is why that type does not start with the
  // local prefix.
  ExpectFields(p + "IAMPolicy",
               {{1, "meta", F::TYPE_MESSAGE, "qalm.machinery.v1alpha1.object.Meta"},
                {2, "role_bindings", F::TYPE_MESSAGE, p + "RoleBinding", kRepeated}});
  // A delta names a single subject, while a RoleBinding holds a repeated list of them.
  ExpectFields(p + "BindingDelta", {{1, "role", F::TYPE_STRING},
                                    {2, "subject", F::TYPE_MESSAGE, p + "Subject"},
                                    {3, "op", F::TYPE_ENUM, p + "BindingDelta.OpType"}});
  ExpectEnum(p + "BindingDelta.OpType", {{0, "OP_TYPE_UNSPECIFIED"}, {1, "ADD"}, {2, "DELETE"}});
  EXPECT_TRUE(Rules(p + "Subject", "name").string().sorvik_subject_name());
  // auto makes a copy here, and that matters: Rules returns a temporary and string() a reference
  // into it, so binding the result to a reference would leave it dangling after this line.
  auto role = Rules(p + "RoleBinding", "role").string();
  // The limits count UTF-8 bytes, so a role takes 1 to 126 bytes. A role of 64 two-byte characters
  // is 128 bytes long and exceeds the limit.
  EXPECT_EQ(role.min_bytes(), 1u);
  EXPECT_EQ(role.max_bytes(), 126u);
  // Uses the has accessor because an unset length limit and one set to zero read the same. The
  // lower bound is meant to be in bytes alone.
  EXPECT_FALSE(role.has_min_len());
  // A binding without subjects does not satisfy this rule.
  EXPECT_EQ(Rules(p + "RoleBinding", "subjects").repeated().min_items(), 1u);
  EXPECT_FALSE(Field(p + "IAMPolicy", "meta")->options().HasExtension(validate::rules));
}

TEST(KubernetesRuntimeSchemaTest, Messages) {
  const auto* file = k8s::io::apimachinery::pkg::runtime::RawExtension::descriptor()->file();
  EXPECT_EQ(file->name(), "k8s/runtime/generated.proto");
  // The Kubernetes schemas use proto2 syntax, unlike the machinery schemas above, which affects
  // field presence and default values.
  ExpectFile(file, "k8s.io.apimachinery.pkg.runtime", "proto2", {});
  const std::string p = "k8s.io.apimachinery.pkg.runtime.";
  ExpectFields(p + "RawExtension", {{1, "raw", F::TYPE_BYTES, "", F::LABEL_OPTIONAL, "raw"}});
  // Some rows spell out the JSON name and some leave it to the default. Both expect the same here,
  // since LowerCamel changes a name just where it has an underscore and returns apiVersion as it
  // is.
  ExpectFields(p + "TypeMeta",
               {{1, "apiVersion", F::TYPE_STRING, "", F::LABEL_OPTIONAL, "apiVersion"},
                {2, "kind", F::TYPE_STRING}});
  ExpectFields(p + "Unknown",
               {{1, "typeMeta", F::TYPE_MESSAGE, p + "TypeMeta", F::LABEL_OPTIONAL, "typeMeta"},
                {2, "raw", F::TYPE_BYTES},
                {3, "contentEncoding", F::TYPE_STRING, "", F::LABEL_OPTIONAL, "contentEncoding"},
                {4, "contentType", F::TYPE_STRING, "", F::LABEL_OPTIONAL, "contentType"}});
  // With presence, a raw field that was never set can be told from one set to empty bytes.
  EXPECT_TRUE(Field(p + "RawExtension", "raw")->has_presence());
}

// The file is too large to table completely, so this test checks its counts, then a few properties
// of the fields throughout, and then the exact fields of selected messages.
TEST(KubernetesMetaSchemaTest, FileAndMessages) {
  const auto* file =
      k8s::io::apimachinery::pkg::apis::meta::v1::GroupVersionResource::descriptor()->file();
  EXPECT_EQ(file->name(), "k8s/meta/v1/generated.proto");
  ExpectFile(file, "k8s.io.apimachinery.pkg.apis.meta.v1", "proto2",
             {"k8s/runtime/generated.proto"});
  // Counts top-level messages. Nested ones, including map entries, are added in the recursive
  // count below.
  EXPECT_EQ(file->message_type_count(), 42);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  int all = 0;
  // A std::function rather than a plain lambda variable, because the body calls itself by name
  // through the reference capture. It counts a message, descends into its nested types and checks
  // the fields of each one it visits.
  std::function<void(const google::protobuf::Descriptor*)> count =
      [&](const google::protobuf::Descriptor* d) {
        ++all;
        for (int i = 0; i < d->nested_type_count(); ++i) count(d->nested_type(i));
        for (int i = 0; i < d->field_count(); ++i) {
          const F* f = d->field(i);
          // proto2 permits required fields, and parsing fails when one is missing, so their
          // absence is checked for each field visited.
          EXPECT_FALSE(f->is_required()) << f->full_name();
          // The field names are already in camel case, so the JSON name has to equal the declared
          // name exactly.
          EXPECT_EQ(f->json_name(), f->name()) << f->full_name();
          EXPECT_FALSE(f->has_default_value()) << f->full_name();
        }
      };
  for (int i = 0; i < file->message_type_count(); ++i) count(file->message_type(i));
  // 46 in total less the 42 top-level messages leaves 4 nested ones, among them the label and
  // annotation entries of ObjectMeta and the map entry of Fields.
  EXPECT_EQ(all, 46);

  const std::string p = "k8s.io.apimachinery.pkg.apis.meta.v1.";
  // Builds a row for an optional scalar, a string unless another type is given, with the JSON name
  // equal to the field name. So s(1, "group") is an optional string field with number 1.
  auto s = [](int n, const char* name, F::Type t = F::TYPE_STRING) {
    return FieldRow{n, name, t, "", F::LABEL_OPTIONAL, name};
  };
  // Builds a row for a message field. It captures the prefix p declared above and adds it to the
  // type, so it fits types from this package and no others.
  auto m = [&](int n, const char* name, const std::string& type, bool repeated = false) {
    return FieldRow{
        n, name, F::TYPE_MESSAGE, p + type, repeated ? F::LABEL_REPEATED : F::LABEL_OPTIONAL, name};
  };
  // Builds a row for a repeated string field.
  auto rs = [](int n, const char* name) {
    return FieldRow{n, name, F::TYPE_STRING, "", F::LABEL_REPEATED, name};
  };
  ExpectFields(p + "GroupVersionResource", {s(1, "group"), s(2, "version"), s(3, "resource")});
  ExpectFields(p + "GroupVersionKind", {s(1, "group"), s(2, "version"), s(3, "kind")});
  ExpectFields(p + "LabelSelectorRequirement", {s(1, "key"), s(2, "operator"), rs(3, "values")});
  // Rows follow the order of declaration, which differs from the numbers in this message:
  // singularName has number 6 but is declared second. Sorting the rows by number would break the
  // comparison.
  ExpectFields(p + "APIResource",
               {s(1, "name"), s(6, "singularName"), s(2, "namespaced", F::TYPE_BOOL), s(8, "group"),
                s(9, "version"), s(3, "kind"), m(4, "verbs", "Verbs"), rs(5, "shortNames"),
                rs(7, "categories"), s(10, "storageVersionHash")});
  // Here too the order is not numeric, with initializers, number 16, declared ahead of finalizers,
  // number 14. Labels and annotations are maps and so appear as repeated entry messages.
  ExpectFields(p + "ObjectMeta",
               {s(1, "name"), s(2, "generateName"), s(3, "namespace"), s(4, "selfLink"),
                s(5, "uid"), s(6, "resourceVersion"), s(7, "generation", F::TYPE_INT64),
                m(8, "creationTimestamp", "Time"), m(9, "deletionTimestamp", "Time"),
                s(10, "deletionGracePeriodSeconds", F::TYPE_INT64),
                m(11, "labels", "ObjectMeta.LabelsEntry", true),
                m(12, "annotations", "ObjectMeta.AnnotationsEntry", true),
                m(13, "ownerReferences", "OwnerReference", true),
                m(16, "initializers", "Initializers"), rs(14, "finalizers"), s(15, "clusterName"),
                m(17, "managedFields", "ManagedFieldsEntry", true)});
  ExpectFields(p + "ManagedFieldsEntry", {s(1, "manager"), s(2, "operation"), s(3, "apiVersion"),
                                          m(4, "time", "Time"), m(5, "fields", "Fields")});
  // The field itself is called map, so its generated entry type is named MapEntry.
  ExpectFields(p + "Fields", {m(1, "map", "Fields.MapEntry", true)});
  ExpectFields(p + "OwnerReference",
               {s(5, "apiVersion"), s(1, "kind"), s(3, "name"), s(4, "uid"),
                s(6, "controller", F::TYPE_BOOL), s(7, "blockOwnerDeletion", F::TYPE_BOOL)});
  // Numbers jump from 5 to 7, so the table has seven rows although its highest number is 8.
  ExpectFields(p + "ListOptions",
               {s(1, "labelSelector"), s(2, "fieldSelector"), s(3, "watch", F::TYPE_BOOL),
                s(4, "resourceVersion"), s(5, "timeoutSeconds", F::TYPE_INT64),
                s(7, "limit", F::TYPE_INT64), s(8, "continue")});
  // The retry delay is a 32-bit integer, while timeoutSeconds in ListOptions has 64 bits.
  ExpectFields(p + "StatusDetails",
               {s(1, "name"), s(2, "group"), s(3, "kind"), s(6, "uid"),
                m(4, "causes", "StatusCause", true), s(5, "retryAfterSeconds", F::TYPE_INT32)});
  // The items are RawExtension messages from the runtime package. The m helper would prepend the
  // wrong prefix, so this row is written out in full.
  ExpectFields(p + "List", {m(1, "metadata", "ListMeta"),
                            FieldRow{2, "items", F::TYPE_MESSAGE,
                                     "k8s.io.apimachinery.pkg.runtime.RawExtension",
                                     F::LABEL_REPEATED, "items"}});
  // Patch must exist and have no fields.
  ExpectFields(p + "Patch", {});
}

// Compares the two annotation extensions and the HTTP rule with the numbers published for the
// Google API annotations, which other tools rely on when they read these options from a
// descriptor.
TEST(GoogleApiSchemaTest, PublishedNumbers) {
  // Read from the generated extension identifiers, the same ones that GetExtension takes
  // throughout these tests.
  EXPECT_EQ(google::api::http.number(), 72295728);
  EXPECT_EQ(google::api::field_behavior.number(), 1052);
  // A lookup in a file takes the short name of the extension, whereas the lookup in a pool further
  // down takes the full name.
  const auto* fb =
      google::api::FieldBehavior_descriptor()->file()->FindExtensionByName("field_behavior");
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(fb->containing_type()->full_name(), "google.protobuf.FieldOptions");
  EXPECT_TRUE(fb->is_repeated());
  // Each behavior therefore has its own tag. For number 1052 as a varint field the tag is 1052 * 8
  // = 8416, encoded as E0 41, so REQUIRED is stored as E0 41 02.
  EXPECT_FALSE(fb->is_packed());
  const auto* http =
      google::api::HttpRule::descriptor()->file()->pool()->FindExtensionByName("google.api.http");
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->containing_type()->full_name(), "google.protobuf.MethodOptions");
  ExpectEnum("google.api.FieldBehavior", {{0, "FIELD_BEHAVIOR_UNSPECIFIED"},
                                          {1, "OPTIONAL"},
                                          {2, "REQUIRED"},
                                          {3, "OUTPUT_ONLY"},
                                          {4, "INPUT_ONLY"},
                                          {5, "IMMUTABLE"},
                                          {6, "UNORDERED_LIST"},
                                          {7, "NON_EMPTY_DEFAULT"},
                                          {8, "IDENTIFIER"}});
  const auto* rule = google::api::HttpRule::descriptor();
  // Fields are looked up by name here, so unlike in ExpectFields the declaration order plays no
  // part.
  std::map<std::string, int> want = {
      {"selector", 1},      {"get", 2},    {"put", 3},
      {"post", 4},          {"delete", 5}, {"patch", 6},
      {"body", 7},          {"custom", 8}, {"additional_bindings", 11},
      {"response_body", 12}};
  // An equal count, together with finding each expected name below, means that the rule has
  // exactly these fields.
  ASSERT_EQ(rule->field_count(), static_cast<int>(want.size()));
  for (const auto& [name, number] : want) {
    // Fatal because the next line dereferences the result of the same lookup. In the test body
    // itself, this ends the test.
    ASSERT_NE(rule->FindFieldByName(name), nullptr) << name;
    EXPECT_EQ(rule->FindFieldByName(name)->number(), number) << name;
  }
  EXPECT_EQ(google::api::CustomHttpPattern::descriptor()->FindFieldByName("kind")->number(), 1);
  EXPECT_EQ(google::api::CustomHttpPattern::descriptor()->FindFieldByName("path")->number(), 2);
}

}  // namespace
}  // namespace api::pkg::proto::schematest
