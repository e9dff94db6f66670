// Validators generated for the wire protocol schemas: which checks each
// message makes, in which order, under which field names and texts.

#include <gtest/gtest.h>

#include "pb/agent/v1alpha1/auth/token/tokenservice.pb.validate.h"
#include "pb/agent/v1alpha1/feature/feature.pb.validate.h"
#include "pb/agent/v1alpha1/feature/feature_server.gen.pb.validate.h"
#include "pb/agent/v1alpha1/ingest/ingest.pb.validate.h"
#include "pb/agent/v1alpha1/intent/intent.pb.validate.h"
#include "pb/agent/v1alpha1/intent/intent_server.gen.pb.validate.h"
#include "pb/core/v1alpha1/object/meta.pb.validate.h"
#include "pb/core/v1alpha1/patch/operation.pb.validate.h"
#include "pb/core/v1alpha1/policy/iampolicy.pb.validate.h"
#include "pb/k8s/meta/v1/generated.pb.validate.h"
#include "protoc-gen-validate/validate/errors.h"

namespace api::pkg::proto::schematest {
namespace {

using protoc_gen_validate::validate::MultiError;
using protoc_gen_validate::validate::ValidationError;
namespace intent = qalm::agent::v1alpha1::intent;
namespace feature = qalm::agent::v1alpha1::feature;
namespace ingest = qalm::agent::v1alpha1::ingest;
namespace object = qalm::machinery::v1alpha1::object;
namespace policy = qalm::machinery::v1alpha1::policy;
namespace metav1 = k8s::io::apimachinery::pkg::apis::meta::v1;

// The parts of one validation failure that the tests compare. The tests fill it by position in
// braces, so the order of message, field, reason and has_cause must stay as it is.
struct Failure {
  std::string message, field, reason;
  bool has_cause;
};

// Flattens the ValidationError held by a status. A status without one gives "?" for message and
// field and its whole text as the reason, so a comparison fails readably instead of reading
// through a null pointer. has_cause only tells whether the error wraps another failure, not which
// one.
Failure Describe(const platform::Status& s) {
  const auto* e = s.Find<ValidationError>();
  if (e == nullptr) return {"?", "?", s.message(), false};
  return {e->MessageName(), e->Field(), e->Reason(), !e->Cause().ok()};
}

// Describes each record of a ValidateAll result in its order. A status without a MultiError gives
// an empty list, which is why callers assert the size before they index into it.
std::vector<Failure> All(const platform::Status& s) {
  std::vector<Failure> out;
  if (const auto* m = s.Find<MultiError>()) {
    for (const auto& e : m->AllErrors()) out.push_back(Describe(e));
  }
  return out;
}

// Compares the four parts one by one, so a failure names the part that differs and prints the full
// text. ASSERT_FALSE returns from this helper only; the calling test goes on.
void ExpectFailure(const platform::Status& s, const Failure& want) {
  ASSERT_FALSE(s.ok());
  auto got = Describe(s);
  EXPECT_EQ(got.message, want.message) << s.message();
  EXPECT_EQ(got.field, want.field) << s.message();
  EXPECT_EQ(got.reason, want.reason) << s.message();
  EXPECT_EQ(got.has_cause, want.has_cause) << s.message();
}

// A name that passes its rules. Tests start from it and spoil one field at a time, so a failure
// can come only from the field they changed.
intent::FullName GoodName() {
  intent::FullName n;
  n.set_org_id("org-a");
  n.set_intent_type("ManagedSecret");
  n.set_name("web");
  return n;
}

TEST(IntentValidatorTest, RequiredFullNameAndSpec) {
  intent::Intent in;
  // Both required fields are unset here: Validate reports just the first, while ValidateAll below
  // collects both, FullName before Spec.
  ExpectFailure(intent::Validate(in), {"Intent", "FullName", "value is required", false});
  EXPECT_EQ(intent::Validate(in).message(), "invalid Intent.FullName: value is required");
  auto all = All(intent::ValidateAll(in));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].field, "Spec");
  EXPECT_EQ(all[1].reason, "value is required");

  *in.mutable_full_name() = GoodName();
  // The mutable accessor marks the spec as present even though nothing is set in it, and presence
  // is what the required rule asks for.
  in.mutable_spec();
  EXPECT_TRUE(intent::Validate(in).ok());
  EXPECT_TRUE(intent::ValidateAll(in).ok());
}

TEST(IntentValidatorTest, FullNameRules) {
  intent::FullName n = GoodName();
  n.set_org_id("");
  ExpectFailure(intent::Validate(n),
                {"FullName", "OrgId", "value must be a valid QALM name", true});
  n = GoodName();
  n.set_intent_type("");
  ExpectFailure(intent::Validate(n),
                {"FullName", "IntentType", "must be valid Kubernetes kind", true});
  n = GoodName();
  n.set_name("");  // the name carries no rule
  EXPECT_TRUE(intent::Validate(n).ok());

  intent::Intent in;
  *in.mutable_full_name() = GoodName();
  // The bad name is now one level down. The outer message reports its own field, FullName, and
  // carries the inner failure as the cause.
  in.mutable_full_name()->set_org_id("");
  in.mutable_spec();
  ExpectFailure(intent::Validate(in),
                {"Intent", "FullName", "embedded message failed validation", true});
}

TEST(IntentValidatorTest, RequestsAndScopes) {
  intent::PatchIntentRequest req;
  ExpectFailure(intent::Validate(req),
                {"PatchIntentRequest", "FullName", "value is required", false});
  *req.mutable_full_name() = GoodName();
  EXPECT_TRUE(intent::Validate(req).ok()) << "an empty operation list is valid";
  auto* op = req.add_patch();
  // The cast stores a bare number without going through a named constant, to show that the
  // operation's type is not checked.
  op->set_op(static_cast<qalm::machinery::v1alpha1::patch::Operation::Type>(9));
  EXPECT_TRUE(intent::ValidateAll(req).ok()) << "any operation is valid";
  EXPECT_TRUE(qalm::machinery::v1alpha1::patch::Validate(*op).ok());
  EXPECT_TRUE(intent::Validate(intent::SearchScope()).ok());
  intent::WatchIntentsRequest watch;
  watch.mutable_search_scope();
  EXPECT_TRUE(intent::Validate(watch).ok());
}

TEST(FeatureValidatorTest, SearchScopeLength) {
  feature::SearchScope scope;
  EXPECT_TRUE(feature::Validate(scope).ok()) << "empty name passes";
  // 253 is the longest length accepted; one character more, below, fails.
  scope.set_name(std::string(253, 'a'));
  EXPECT_TRUE(feature::Validate(scope).ok());
  scope.set_name(std::string(254, 'a'));
  ExpectFailure(feature::Validate(scope),
                {"SearchScope", "Name", "value must be a valid QALM search query", true});

  feature::ListFeaturesRequest req;
  EXPECT_TRUE(feature::Validate(req).ok());
  req.mutable_search_scope();
  EXPECT_TRUE(feature::Validate(req).ok());
}

TEST(FeatureValidatorTest, RequestsAndItems) {
  ExpectFailure(feature::Validate(feature::GetFeatureRequest()),
                {"GetFeatureRequest", "FullName", "value is required", false});
  feature::ListFeaturesResponse resp;
  resp.add_features();
  resp.add_features();
  // Only the third feature is bad: its label key starts with '-'. The index in the field name
  // counts from zero, hence Features[2], and the two empty features before it pass.
  resp.add_features()->mutable_meta()->mutable_labels()->insert({"-bad", "v"});
  ExpectFailure(feature::Validate(resp), {"ListFeaturesResponse", "Features[2]",
                                          "embedded message failed validation", true});
}

TEST(MetaValidatorTest, DescriptionCountsCharacters) {
  object::Meta meta;
  std::string two_byte;
  // Gives 256 characters in 512 bytes. A limit counted in bytes would reject this text, so its
  // passing shows that characters are counted; 257 one-byte characters then fail.
  for (int i = 0; i < 256; ++i) two_byte += "\xc3\xa9";  // é
  meta.set_description(two_byte);
  EXPECT_TRUE(object::Validate(meta).ok()) << "256 characters of 2 bytes each";
  meta.set_description(std::string(257, 'x'));
  ExpectFailure(object::Validate(meta),
                {"Meta", "Description", "value length must be at most 256 runes", false});
}

TEST(MetaValidatorTest, LabelsBeforeAnnotations) {
  object::Meta meta;
  (*meta.mutable_labels())["-bad"] = "v";
  (*meta.mutable_annotations())["-bad"] = "v";
  // Both maps hold the same bad key, so the field reported here shows that labels are checked
  // first.
  ExpectFailure(object::Validate(meta), {"Meta", "Labels", "must be valid QALM labels", true});
  auto all = All(object::ValidateAll(meta));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].field, "Labels");
  EXPECT_EQ(all[1].field, "Annotations");
  EXPECT_EQ(all[1].reason, "must be valid QALM annotations");
}

TEST(IAMPolicyValidatorTest, SubjectNames) {
  struct Case {
    std::string name;
    std::string cause;  // empty: valid
  };
  const std::string chars =
      "only alphanumeric characters, '-', '_', '@', '.', ':' or white space are allowed in subject "
      "name";
  std::string letters161;
  // Gives 161 characters in 322 bytes. It is rejected below by the 320 limit, so subject names are
  // measured in bytes, unlike the description of Meta.
  for (int i = 0; i < 161; ++i) letters161 += "\xc3\xa9";
  // The rows pair edges: a leading space fails but a trailing one passes, and a plain space is
  // allowed but a tab is not. A non-ASCII letter counts as alphanumeric.
  const Case cases[] = {
      {"Ab9 -_@.:x", ""},
      {"a/b", chars},
      {"J\xc3\xbcrgen", ""},
      {"a\tb", chars},
      {std::string(321, 'a'), "a subject name cannot be longer than 320 characters"},
      {letters161, "a subject name cannot be longer than 320 characters"},
      {" lead", "subject name cannot start with a space"},
      {"trail ", ""},
      {"", "a subject name cannot be blank"},
  };
  for (const auto& c : cases) {
    policy::Subject s;
    s.set_name(c.name);
    auto st = policy::Validate(s);
    if (c.cause.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
      continue;
    }
    ExpectFailure(st, {"Subject", "Name", "must be a valid QALM subject name", true});
    // ExpectFailure checks only that a cause exists. Its text tells which of the name rules
    // rejected the value.
    EXPECT_EQ(st.Find<ValidationError>()->Cause().message(), c.cause) << c.name;
  }
}

TEST(IAMPolicyValidatorTest, RoleBindings) {
  policy::RoleBinding rb;
  // One byte over the limit of 126, with no subjects added, so ValidateAll finds two failures,
  // Role and then Subjects.
  rb.set_role(std::string(127, 'r'));
  ExpectFailure(
      policy::Validate(rb),
      {"RoleBinding", "Role", "value length must be between 1 and 126 bytes, inclusive", false});
  auto all = All(policy::ValidateAll(rb));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].field, "Subjects");
  EXPECT_EQ(all[1].reason, "value must contain at least 1 item(s)");

  rb.set_role("admin");
  rb.add_subjects()->set_name("ok");
  // The first subject is valid, so the failure must name index 1.
  rb.add_subjects()->set_name("bad/name");
  ExpectFailure(policy::Validate(rb),
                {"RoleBinding", "Subjects[1]", "embedded message failed validation", true});
  EXPECT_TRUE(policy::Validate(policy::IAMPolicy()).ok());
  policy::BindingDelta delta;
  delta.set_role("anything");
  delta.set_op(policy::BindingDelta::DELETE);
  EXPECT_TRUE(policy::Validate(delta).ok());
}

TEST(PassThroughValidatorTest, MessagesWithoutRulesAlwaysPass) {
  ingest::PutEventsRequest req;
  EXPECT_TRUE(ingest::Validate(req).ok());
  // Assigning an empty string still creates the event and its resource type, so validation meets
  // nested messages that are present.
  req.mutable_event()->mutable_resource_type()->set_group("");
  req.mutable_event()->mutable_agent_sent_time()->set_seconds(1);
  EXPECT_TRUE(ingest::ValidateAll(req).ok());
  EXPECT_TRUE(qalm::agent::v1alpha1::auth::token::Validate(
                  qalm::agent::v1alpha1::auth::token::RefreshResponse())
                  .ok());

  metav1::Fields root;
  metav1::Fields* cur = &root;
  // Each step adds one entry to the current map and moves into it, building a chain 50 levels deep
  // from "k0" to "k49". The chain hangs off root, so validating root covers the nesting.
  for (int i = 0; i < 50; ++i) cur = &(*cur->mutable_map())["k" + std::to_string(i)];
  EXPECT_TRUE(metav1::ValidateAll(root).ok());
  metav1::APIGroupList groups;
  groups.add_groups();
  groups.add_groups()->add_versions();
  EXPECT_TRUE(metav1::Validate(groups).ok());
  // The cast gives the null pointer a type, which selects the overload for ObjectMeta. A null
  // message counts as valid.
  EXPECT_TRUE(metav1::Validate(static_cast<const metav1::ObjectMeta*>(nullptr)).ok());
}

}  // namespace
}  // namespace api::pkg::proto::schematest
