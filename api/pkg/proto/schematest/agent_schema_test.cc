// The agent protocol's schemas (intents, ingest, features, token) against
// the field, enum, option and method tables of the protocol.

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/descriptor_table.h"
#include "pb/agent/v1alpha1/auth/token/tokenservice.pb.h"
#include "pb/agent/v1alpha1/feature/feature_server.gen.pb.h"
#include "pb/agent/v1alpha1/ingest/ingest.pb.h"
#include "pb/agent/v1alpha1/intent/intent_server.gen.pb.h"
#include "pb/core/v1alpha1/resource.pb.h"
#include "pb/google/api/annotations.pb.h"
#include "pb/google/api/field_behavior.pb.h"
#include "pb/validate/validate.pb.h"

// Several rules of the family are deprecated in the rule schema; reading
// them here is the point.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace api::pkg::proto::schematest {
namespace {

using F = FieldDescriptor;
constexpr auto kOpt = F::LABEL_OPTIONAL;
namespace intent = qalm::agent::v1alpha1::intent;
namespace feature = qalm::agent::v1alpha1::feature;
namespace ingest = qalm::agent::v1alpha1::ingest;
namespace token = qalm::agent::v1alpha1::auth::token;
namespace machinery = qalm::machinery::v1alpha1;

// Full name of the Kubernetes message that types the body field in both Spec and Status of an
// intent. It fills the type_name slot of a FieldRow, which ExpectFields compares with the
// descriptor's full_name(), so it is written with its package and without a leading dot.
const char kRaw[] = "k8s.io.apimachinery.pkg.runtime.RawExtension";

// Finds a service by its fully qualified name among the schemas linked into the test binary. The
// result is nullptr when none of them defines that name. Otherwise the pool owns the descriptor,
// so callers hold a plain pointer and must not free it.
const google::protobuf::ServiceDescriptor* Service(const std::string& full_name) {
  return google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(full_name);
}

// One expected method of a service. The rows of a table stand in declaration order, because
// ExpectMethods pairs row i with the method of index i.
struct MethodRow {
  // The two types are fully qualified, package included, since they are compared with full_name().
  std::string name, input, output;
  // Client first, then server: false, false is a unary call, and false, true is one request
  // answered by a stream. Swapped flags would describe a stream in the other direction.
  bool client_streaming, server_streaming;
};

// Compares a service with its table row by row. Because names, types and flags are matched by
// position, a reordered method fails as well as a renamed one.
void ExpectMethods(const google::protobuf::ServiceDescriptor* s,
                   const std::vector<MethodRow>& rows) {
  // A fatal assertion returns from this helper but not from the test that called it. It has to
  // come before the trace below, which already dereferences the service.
  ASSERT_NE(s, nullptr);
  SCOPED_TRACE(s->full_name());
  // Fatal because the loop indexes the table with the method index, so a table shorter than the
  // service would be read past its end. It also catches a method that was added to the schema
  // without a row.
  ASSERT_EQ(s->method_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    EXPECT_EQ(m->name(), rows[i].name);
    EXPECT_EQ(m->input_type()->full_name(), rows[i].input);
    EXPECT_EQ(m->output_type()->full_name(), rows[i].output);
    // A failed flag prints just true or false, so the method name is appended to tell which row
    // differs.
    EXPECT_EQ(m->client_streaming(), rows[i].client_streaming) << m->name();
    EXPECT_EQ(m->server_streaming(), rows[i].server_streaming) << m->name();
  }
}

// The intent package is spread over two proto files, one with the resource and one with its
// service and request types. Both must declare the same package, and each has its own import list.
TEST(IntentSchemaTest, Files) {
  // The file is reached through a message defined in it. ExpectFile sorts both import lists before
  // comparing, so the order written here does not matter, while an added or dropped import fails.
  ExpectFile(
      intent::Intent::descriptor()->file(), "qalm.agent.v1alpha1.intent", "proto3",
      {"core/v1alpha1/object/meta.proto", "core/v1alpha1/resource.proto", "validate/validate.proto",
       "k8s/runtime/generated.proto", "google/api/field_behavior.proto"});
  // A file's name is the path it is imported by, so this same string appears again among the
  // server file's imports below.
  EXPECT_EQ(intent::Intent::descriptor()->file()->name(), "agent/v1alpha1/intent/intent.proto");
  // Starts from the service to reach the file that declares it, which is a different file from the
  // one holding Intent.
  const auto* server = Service("qalm.agent.v1alpha1.intent.IntentResourceService")->file();
  EXPECT_EQ(server->name(), "agent/v1alpha1/intent/intent_server.gen.proto");
  ExpectFile(server, "qalm.agent.v1alpha1.intent", "proto3",
             {"google/api/annotations.proto", "agent/v1alpha1/intent/intent.proto",
              "core/v1alpha1/patch/operation.proto", "core/v1alpha1/event/event.proto",
              "core/v1alpha1/resource.proto", "validate/validate.proto"});
  // Collects the top-level names in index order, which is declaration order. Comparing whole lists
  // catches a new, missing or moved message that the field tables in the next test would not
  // notice.
  std::vector<std::string> messages;
  for (int i = 0; i < server->message_type_count(); ++i)
    messages.push_back(server->message_type(i)->name());
  // The extra parentheses keep the commas of the braced list from being taken as separators
  // between macro arguments.
  EXPECT_EQ(messages,
            (std::vector<std::string>{"SearchScope", "PatchIntentRequest", "PatchIntentResponse",
                                      "WatchIntentsRequest", "WatchIntentsResponse",
                                      "EnumerateIntentsRequest", "EnumerateIntentsResponse"}));
}

// Rows that stop after the type describe singular scalar fields: the type name defaults to empty,
// the label to optional and the JSON name to the lowerCamelCase form. For example, org_id is
// expected to have the JSON name orgId.
TEST(IntentSchemaTest, Messages) {
  const std::string p = "qalm.agent.v1alpha1.intent.";
  ExpectFields(p + "Intent", {{1, "full_name", F::TYPE_MESSAGE, p + "FullName"},
                              {2, "type", F::TYPE_MESSAGE, "qalm.machinery.v1alpha1.object.Type"},
                              {3, "meta", F::TYPE_MESSAGE, "qalm.machinery.v1alpha1.object.Meta"},
                              {4, "spec", F::TYPE_MESSAGE, p + "Spec"},
                              {5, "status", F::TYPE_MESSAGE, p + "Status"}});
  ExpectFields(p + "FullName", {{1, "org_id", F::TYPE_STRING},
                                {2, "intent_type", F::TYPE_STRING},
                                {3, "name", F::TYPE_STRING}});
  ExpectFields(p + "Spec", {{1, "target_uid", F::TYPE_STRING},
                            {2, "token", F::TYPE_STRING},
                            {3, "body", F::TYPE_MESSAGE, kRaw}});
  // Both fields refer to types by full name. An enum field needs its type name just as a message
  // field does, because ExpectFields reads the name from either kind of descriptor.
  ExpectFields(p + "Status",
               {{1, "phase", F::TYPE_ENUM, p + "Phase"}, {2, "body", F::TYPE_MESSAGE, kRaw}});
  // Zero is what an unset phase reads as in proto3, so the unspecified value has to keep that
  // number.
  ExpectEnum(p + "Phase", {{0, "PHASE_UNSPECIFIED"},
                           {1, "CREATED"},
                           {2, "APPLIED"},
                           {3, "UPDATED"},
                           {4, "FAILED"},
                           {5, "DELETED"},
                           {6, "COMPLETED"}});
  // Numbering starts at 3 because 1 and 2 are reserved in this message, as ReservedSearchScope
  // checks.
  ExpectFields(p + "SearchScope",
               {{3, "intent_type", F::TYPE_STRING}, {4, "name", F::TYPE_STRING}});
  // The label is the fifth member of a row, so a repeated message field names its type first and
  // then kRepeated.
  ExpectFields(p + "PatchIntentRequest", {{1, "full_name", F::TYPE_MESSAGE, p + "FullName"},
                                          {2, "patch", F::TYPE_MESSAGE,
                                           "qalm.machinery.v1alpha1.patch.Operation", kRepeated}});
  ExpectFields(p + "PatchIntentResponse", {{1, "intent", F::TYPE_MESSAGE, p + "Intent"}});
  ExpectFields(p + "WatchIntentsRequest",
               {{1, "search_scope", F::TYPE_MESSAGE, p + "SearchScope"}});
  // A watch response carries the kind of change next to the intent, whereas the enumerate response
  // below carries the intent alone. The event type lives in another package and so is written out
  // without the prefix.
  ExpectFields(p + "WatchIntentsResponse",
               {{1, "intent", F::TYPE_MESSAGE, p + "Intent"},
                {2, "event_type", F::TYPE_ENUM, "qalm.machinery.v1alpha1.event.Type"}});
  ExpectFields(
      p + "EnumerateIntentsRequest",
      {{1, "query", F::TYPE_STRING}, {2, "search_scope", F::TYPE_MESSAGE, p + "SearchScope"}});
  ExpectFields(p + "EnumerateIntentsResponse", {{1, "intent", F::TYPE_MESSAGE, p + "Intent"}});
}

// Reserved numbers and names can't be used again by a new field, which keeps old encoded data from
// being read as something else. This test pins both lists for SearchScope.
TEST(IntentSchemaTest, ReservedSearchScope) {
  const auto* d = intent::SearchScope::descriptor();
  // Two single numbers give two ranges, [1, 2) and [2, 3). The same numbers reserved as one span
  // would give the single range [1, 3) and fail this count.
  ASSERT_EQ(d->reserved_range_count(), 2);
  EXPECT_EQ(d->reserved_range(0)->start, 1);
  EXPECT_EQ(d->reserved_range(0)->end, 2);  // exclusive
  EXPECT_EQ(d->reserved_range(1)->start, 2);
  EXPECT_EQ(d->reserved_range(1)->end, 3);
  ASSERT_EQ(d->reserved_name_count(), 2);
  EXPECT_EQ(d->reserved_name(0), "group");
  EXPECT_EQ(d->reserved_name(1), "org_id");
}

TEST(IntentSchemaTest, OptionsAndRules) {
  // GetExtension yields a default message when the option is absent, so the non-empty names
  // expected below also prove that Intent carries the option.
  const auto& res = intent::Intent::descriptor()->options().GetExtension(machinery::resource);
  EXPECT_EQ(res.plural(), "Intents");
  // The field is called short, which is a C++ keyword, so the generated accessor has a trailing
  // underscore.
  EXPECT_EQ(res.short_(), "itnt");
  // Fatal so that the indexed reads below stay within the list. The order matches the order of the
  // methods in IntentResourceService.
  ASSERT_EQ(res.supported_methods_size(), 3);
  EXPECT_EQ(res.supported_methods(0), machinery::PATCH);
  EXPECT_EQ(res.supported_methods(1), machinery::WATCH);
  EXPECT_EQ(res.supported_methods(2), machinery::ENUMERATE);
  EXPECT_FALSE(res.iam());
  EXPECT_EQ(res.printer_size(), 0);

  const std::string p = "qalm.agent.v1alpha1.intent.";
  // Rules returns a default value for a field without rules, where this flag reads false.
  // Expecting true therefore shows that the rule is really set.
  EXPECT_TRUE(Rules(p + "Intent", "full_name").message().required());
  EXPECT_TRUE(Rules(p + "Intent", "spec").message().required());
  // Absence needs HasExtension, because the value from GetExtension looks the same for missing
  // rules and for rules left at their defaults.
  EXPECT_FALSE(Field(p + "Intent", "meta")->options().HasExtension(validate::rules));
  EXPECT_TRUE(Rules(p + "FullName", "org_id").string().sorvik_name());
  EXPECT_TRUE(Rules(p + "FullName", "intent_type").string().kubernetes_kind());
  EXPECT_FALSE(Field(p + "FullName", "name")->options().HasExtension(validate::rules));
  // Comparing whole vectors means that REQUIRED must be the one behavior on the field: a second
  // annotation would fail just like a missing one.
  EXPECT_EQ(Behaviors(p + "FullName", "org_id"), std::vector<int>{google::api::REQUIRED});
  EXPECT_EQ(Behaviors(p + "FullName", "intent_type"), std::vector<int>{google::api::REQUIRED});
  EXPECT_TRUE(Behaviors(p + "FullName", "name").empty());
  EXPECT_TRUE(Rules(p + "SearchScope", "intent_type").string().sorvik_search_scope());
  EXPECT_TRUE(Rules(p + "SearchScope", "name").string().sorvik_search_scope());
  EXPECT_TRUE(Rules(p + "PatchIntentRequest", "full_name").message().required());
  EXPECT_FALSE(Field(p + "PatchIntentRequest", "patch")->options().HasExtension(validate::rules));
}

// Covers the method table, the service options that tie it to its resource, and the HTTP binding,
// which Patch has and the two streaming methods lack.
TEST(IntentSchemaTest, Service) {
  const auto* s = Service("qalm.agent.v1alpha1.intent.IntentResourceService");
  EXPECT_EQ(s->full_name(), "qalm.agent.v1alpha1.intent.IntentResourceService");
  const std::string p = "qalm.agent.v1alpha1.intent.";
  ExpectMethods(s, {{"Patch", p + "PatchIntentRequest", p + "PatchIntentResponse", false, false},
                    {"Watch", p + "WatchIntentsRequest", p + "WatchIntentsResponse", false, true},
                    {"Enumerate", p + "EnumerateIntentsRequest", p + "EnumerateIntentsResponse",
                     false, true}});
  EXPECT_EQ(s->options().GetExtension(machinery::resource_server_for), "Intent");
  // Presence is checked separately because reading an unset string option also succeeds and
  // returns its default.
  EXPECT_TRUE(s->options().HasExtension(machinery::backend_server));
  EXPECT_EQ(s->options().GetExtension(machinery::backend_server), "");
  // Index 0 is Patch, the first row of the table above.
  const auto& http = s->method(0)->options().GetExtension(google::api::http);
  // The verbs of an HttpRule share a oneof, so patch() returns a path just when PATCH is the bound
  // verb. The placeholder walks into the request: full_name, then name.
  EXPECT_EQ(http.patch(), "/v1alpha1/intents/{full_name.name}");
  EXPECT_EQ(http.body(), "*");
  EXPECT_FALSE(s->method(1)->options().HasExtension(google::api::http));
  EXPECT_FALSE(s->method(2)->options().HasExtension(google::api::http));
}

TEST(IngestSchemaTest, FileMessagesAndService) {
  const auto* file = ingest::Event::descriptor()->file();
  EXPECT_EQ(file->name(), "agent/v1alpha1/ingest/ingest.proto");
  ExpectFile(file, "qalm.agent.v1alpha1.ingest", "proto3",
             {"google/api/annotations.proto", "google/protobuf/timestamp.proto",
              "k8s/meta/v1/generated.proto"});
  // The tables below check the types they name. These counts catch an extra top-level message or
  // enum that no table mentions.
  EXPECT_EQ(file->message_type_count(), 3);
  EXPECT_EQ(file->enum_type_count(), 1);
  const std::string p = "qalm.agent.v1alpha1.ingest.";
  const std::string ts = "google.protobuf.Timestamp";
  ExpectEnum(p + "EventType", {{0, "UNKNOWN"},
                               {1, "ADDED"},
                               {2, "MODIFIED"},
                               {3, "DELETED"},
                               {4, "ERROR"},
                               {5, "LISTED"},
                               {6, "RESYNC"}});
  // Three separate timestamps travel with an event. The object itself is bytes, not a string, so
  // protobuf does not require it to be valid UTF-8.
  ExpectFields(p + "Event", {{1, "cluster_id", F::TYPE_STRING},
                             {2, "resource_type", F::TYPE_MESSAGE,
                              "k8s.io.apimachinery.pkg.apis.meta.v1.GroupVersionResource"},
                             {3, "event_type", F::TYPE_ENUM, p + "EventType"},
                             {4, "object_json", F::TYPE_BYTES},
                             {5, "ingest_received_time", F::TYPE_MESSAGE, ts},
                             {6, "watch_received_time", F::TYPE_MESSAGE, ts},
                             {7, "agent_sent_time", F::TYPE_MESSAGE, ts},
                             {8, "cluster_uid", F::TYPE_STRING}});
  ExpectFields(p + "PutEventsRequest", {{1, "event", F::TYPE_MESSAGE, p + "Event"}});
  // An empty table is a real check: ExpectFields then requires a field count of zero.
  ExpectFields(p + "PutEventsResponse", {});
  const auto* s = Service("qalm.agent.v1alpha1.ingest.Ingest");
  EXPECT_EQ(s->full_name(), "qalm.agent.v1alpha1.ingest.Ingest");
  // The client streams requests and gets a single response, the reverse of Watch and Enumerate on
  // intents.
  ExpectMethods(s, {{"PutEvents", p + "PutEventsRequest", p + "PutEventsResponse", true, false}});
  EXPECT_FALSE(s->method(0)->options().HasExtension(google::api::http));
}

TEST(FeatureSchemaTest, FilesAndMessages) {
  ExpectFile(feature::Feature::descriptor()->file(), "qalm.agent.v1alpha1.feature", "proto3",
             {"core/v1alpha1/object/meta.proto", "core/v1alpha1/resource.proto",
              "google/api/annotations.proto"});
  EXPECT_EQ(feature::Feature::descriptor()->file()->name(), "agent/v1alpha1/feature/feature.proto");
  const auto* server = Service("qalm.agent.v1alpha1.feature.FeatureResourceService")->file();
  EXPECT_EQ(server->name(), "agent/v1alpha1/feature/feature_server.gen.proto");
  ExpectFile(server, "qalm.agent.v1alpha1.feature", "proto3",
             {"google/api/annotations.proto", "agent/v1alpha1/feature/feature.proto",
              "core/v1alpha1/options/options.proto", "core/v1alpha1/resource.proto",
              "validate/validate.proto"});
  const std::string p = "qalm.agent.v1alpha1.feature.";
  // Type is field 1 and full_name is field 2 here, the other way round from Intent, so rows can't
  // be copied between the two tables.
  ExpectFields(p + "Feature", {{1, "type", F::TYPE_MESSAGE, "qalm.machinery.v1alpha1.object.Type"},
                               {2, "full_name", F::TYPE_MESSAGE, p + "FullName"},
                               {3, "meta", F::TYPE_MESSAGE, "qalm.machinery.v1alpha1.object.Meta"},
                               {4, "spec", F::TYPE_MESSAGE, p + "Spec"}});
  ExpectFields(p + "FullName", {{1, "name", F::TYPE_STRING}});
  ExpectFields(p + "Spec", {{1, "value", F::TYPE_STRING}});
  // Number 1 is reserved in this message, so name starts at 2. The intent scope of the same name
  // has different numbers.
  ExpectFields(p + "SearchScope", {{2, "name", F::TYPE_STRING}});
  ExpectFields(p + "GetFeatureRequest", {{1, "full_name", F::TYPE_MESSAGE, p + "FullName"}});
  ExpectFields(p + "GetFeatureResponse", {{1, "feature", F::TYPE_MESSAGE, p + "Feature"}});
  // The request pages by offset through a message from the shared options package, whose own
  // fields are checked in StatusSchemaTest.
  ExpectFields(p + "ListFeaturesRequest",
               {{1, "search_scope", F::TYPE_MESSAGE, p + "SearchScope"},
                {2, "sort_by", F::TYPE_STRING},
                {3, "query", F::TYPE_STRING},
                {4, "pagination", F::TYPE_MESSAGE,
                 "qalm.machinery.v1alpha1.options.OffsetPaginationOptions"},
                {5, "include_total_count", F::TYPE_BOOL}});
  ExpectFields(p + "ListFeaturesResponse",
               {{1, "features", F::TYPE_MESSAGE, p + "Feature", kRepeated},
                {2, "total_count", F::TYPE_UINT64}});
  const auto* scope = feature::SearchScope::descriptor();
  // One reserved number gives one range with an exclusive end, [1, 2).
  ASSERT_EQ(scope->reserved_range_count(), 1);
  EXPECT_EQ(scope->reserved_range(0)->start, 1);
  EXPECT_EQ(scope->reserved_range(0)->end, 2);
  ASSERT_EQ(scope->reserved_name_count(), 1);
  EXPECT_EQ(scope->reserved_name(0), "group");
  EXPECT_TRUE(Rules(p + "SearchScope", "name").string().sorvik_search_scope());
  EXPECT_TRUE(Rules(p + "GetFeatureRequest", "full_name").message().required());
  EXPECT_FALSE(
      Field(p + "ListFeaturesRequest", "search_scope")->options().HasExtension(validate::rules));
}

TEST(FeatureSchemaTest, OptionsAndService) {
  const auto& res = feature::Feature::descriptor()->options().GetExtension(machinery::resource);
  EXPECT_EQ(res.plural(), "Features");
  EXPECT_EQ(res.short_(), "f");
  ASSERT_EQ(res.supported_methods_size(), 2);
  // GET and LIST follow the order of the two methods in the service table below.
  EXPECT_EQ(res.supported_methods(0), machinery::GET);
  EXPECT_EQ(res.supported_methods(1), machinery::LIST);
  const auto* s = Service("qalm.agent.v1alpha1.feature.FeatureResourceService");
  EXPECT_EQ(s->full_name(), "qalm.agent.v1alpha1.feature.FeatureResourceService");
  const std::string p = "qalm.agent.v1alpha1.feature.";
  ExpectMethods(s, {{"Get", p + "GetFeatureRequest", p + "GetFeatureResponse", false, false},
                    {"List", p + "ListFeaturesRequest", p + "ListFeaturesResponse", false, false}});
  EXPECT_EQ(s->options().GetExtension(machinery::resource_server_for), "Feature");
  EXPECT_TRUE(s->options().HasExtension(machinery::backend_server));
  // As with Patch on intents, reading the path through get() also pins the verb, since a rule
  // bound to another verb would return an empty path here.
  const auto& get = s->method(0)->options().GetExtension(google::api::http);
  EXPECT_EQ(get.get(), "/v1alpha1/features/{full_name.name}");
  EXPECT_EQ(get.body(), "");
  EXPECT_EQ(s->method(1)->options().GetExtension(google::api::http).get(), "/v1alpha1/features");
}

TEST(TokenSchemaTest, FileAndService) {
  const auto* file = token::RefreshRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "agent/v1alpha1/auth/token/tokenservice.proto");
  // No imports at all are expected, so even an unused one added to the file would fail.
  ExpectFile(file, "qalm.agent.v1alpha1.auth.token", "proto3", {});
  const std::string p = "qalm.agent.v1alpha1.auth.token.";
  ExpectFields(p + "RefreshRequest", {});
  ExpectFields(p + "RefreshResponse", {{1, "token", F::TYPE_STRING}});
  const auto* s = Service("qalm.agent.v1alpha1.auth.token.TokenService");
  EXPECT_EQ(s->full_name(), "qalm.agent.v1alpha1.auth.token.TokenService");
  ExpectMethods(s, {{"Refresh", p + "RefreshRequest", p + "RefreshResponse", false, false}});
  // The encoded size covers known options, extensions and unknown fields together, so zero rules
  // out the resource options that the other services carry without listing them.
  EXPECT_EQ(s->options().ByteSizeLong(), 0u) << "no service options";
}

}  // namespace
}  // namespace api::pkg::proto::schematest
