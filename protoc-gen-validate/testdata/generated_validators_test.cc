/*
 * Checks the generated Validate and ValidateAll on test messages, largely by comparing exact error
 * texts and the order of records. Validate is expected to stop at the first failure and return a
 * single ValidationError, ValidateAll to return a MultiError with one record per failing field,
 * list item or map entry. Record and Records copy those records out of a platform::Status and add
 * a test failure when the expected type is absent. The tests build a message, break parts of it
 * and follow the cause chain, so a changed order or wording in the generated code shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pb/testdata/cases.pb.validate.h"
#include "pb/testdata/meta.pb.validate.h"
#include "protoc-gen-validate/validate/errors.h"

namespace pgvtest {
namespace {

using protoc_gen_validate::validate::MultiError;
using protoc_gen_validate::validate::ValidationError;

// A copy of the record a result carries (results are often temporaries).
ValidationError Record(const platform::Status& st) {
  const auto* e = st.Find<ValidationError>();
  EXPECT_NE(e, nullptr) << st.message();
  // The copy is taken while `st` is alive, as `e` points into it. When there is no record, the
  // failure is already noted and an empty record is returned, so callers need no null check.
  return e ? *e : ValidationError("", "", "", {}, false);
}

// Copies of the records of a ValidateAll result, in order.
std::vector<ValidationError> Records(const platform::Status& st) {
  std::vector<ValidationError> out;
  const auto* multi = st.Find<MultiError>();
  EXPECT_NE(multi, nullptr) << st.message();
  // EXPECT_NE does not leave the function, so null is handled here; the empty result then fails
  // the caller's own comparison.
  if (multi == nullptr) return out;
  for (const auto& e : multi->AllErrors()) out.push_back(Record(e));
  return out;
}

// The smallest Intent these tests use as a passing one; they change single parts of it to get a
// known failure. Calling `mutable_spec` is enough to make the spec present, with nothing set in
// it.
Intent ValidIntent() {
  Intent i;
  i.mutable_full_name()->set_org_id("acme");
  i.mutable_full_name()->set_intent_type("Pod");
  i.mutable_spec();
  return i;
}

// A null pointer passes in both modes: absence is judged by the parent's `required` rule, as the
// next test shows, and not by the absent message's own validator.
TEST(GeneratedValidatorsTest, AbsentAndRuleFreeMessagesPass) {
  const Intent* none = nullptr;
  EXPECT_TRUE(Validate(none).ok());
  EXPECT_TRUE(ValidateAll(none).ok());
  Plain p;
  p.set_a("anything at all");
  p.add_c("");
  EXPECT_TRUE(Validate(p).ok());
  EXPECT_TRUE(ValidateAll(p).ok());
  Spec s;
  (*s.mutable_body()->mutable_fields())["k"].set_string_value("");  // never examined
  EXPECT_TRUE(ValidateAll(s).ok());
  EXPECT_TRUE(Validate(ValidIntent()).ok());
  EXPECT_TRUE(ValidateAll(ValidIntent()).ok());
}

// A missing required message gives the same record in both modes, bare from Validate and wrapped
// in a MultiError from ValidateAll. It has no cause, because no inner check ran.
TEST(GeneratedValidatorsTest, AbsentRequiredFullName) {
  Intent i = ValidIntent();
  i.clear_full_name();
  const platform::Status first = Validate(i);
  EXPECT_EQ(first.Find<MultiError>(), nullptr);
  // Record returns by value; binding the result to a const reference keeps that copy alive to the
  // end of the scope.
  const ValidationError& e = Record(first);
  EXPECT_EQ(e.ErrorName(), "IntentValidationError");
  EXPECT_EQ(e.Field(), "FullName");
  EXPECT_EQ(e.Reason(), "value is required");
  EXPECT_TRUE(e.Cause().ok());
  EXPECT_EQ(first.message(), "invalid Intent.FullName: value is required");

  const platform::Status all = ValidateAll(i);
  ASSERT_NE(all.Find<MultiError>(), nullptr);
  EXPECT_EQ(all.Find<MultiError>()->ErrorName(), "IntentMultiError");
  const auto records = Records(all);
  ASSERT_EQ(records.size(), 1u);  // reported once: the absent value is not descended into
  EXPECT_EQ(records[0].Error(), first.message());
}

// Both fields are wrong here: the org ID is left empty and the kind starts with a digit. Validate
// reports only the first, while ValidateAll reports both in order and joins their texts with "; ".
TEST(GeneratedValidatorsTest, FullNameFirstErrorAgainstAllErrors) {
  FullName n;
  n.set_intent_type("1abc");
  const std::string org_text =
      "invalid FullName.OrgId: value must be a valid QALM name | caused by: a name cannot be "
      "empty or be longer than 63 characters";
  const std::string kind_text =
      "invalid FullName.IntentType: must be valid Kubernetes kind | caused by: a Kubernetes kind "
      "must consist of alphanumeric characters or '-', start with an alphabetic character, and "
      "end with an alphanumeric character e.g. 'my-Name',  or 'abc-123'";

  const platform::Status first = Validate(n);
  EXPECT_EQ(first.message(), org_text);
  EXPECT_EQ(Record(first).Field(), "OrgId");

  const platform::Status all = ValidateAll(n);
  const auto records = Records(all);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Field(), "OrgId");
  EXPECT_EQ(records[1].Field(), "IntentType");
  EXPECT_EQ(all.message(), org_text + "; " + kind_text);
  // The cause is the family check's plain error: the end of the chain.
  EXPECT_EQ(records[1].Cause().Find<ValidationError>(), nullptr);
  // A cause that is ok marks the end of the chain.
  EXPECT_TRUE(records[1].Cause().cause().ok());
}

// Two fields of the Intent fail, the full name through the uppercase start of "Bad" and the meta
// through its label. The nested results differ by mode: a record under Validate, a MultiError
// under ValidateAll.
TEST(GeneratedValidatorsTest, CauseChainThroughNestedMessages) {
  Intent i = ValidIntent();
  i.mutable_full_name()->set_org_id("Bad");
  (*i.mutable_meta()->mutable_labels())["ok"] = "";

  const platform::Status first = Validate(i);
  // `outer` has to be a named copy, since the checks below read its cause again and again after
  // this statement.
  const ValidationError& outer = Record(first);
  EXPECT_EQ(outer.Field(), "FullName");
  EXPECT_EQ(outer.Reason(), "embedded message failed validation");
  // First-error mode nests the inner Validate result: a record, not a multi-error.
  const ValidationError& inner = Record(outer.Cause());
  EXPECT_EQ(inner.ErrorName(), "FullNameValidationError");
  EXPECT_EQ(inner.Field(), "OrgId");
  EXPECT_EQ(inner.Cause().message(),
            "only alphanumeric characters are allowed at start and end of name");
  EXPECT_EQ(first.cause(), outer.Cause());  // the Status chain follows the same causes
  // Each level adds its own text in front of " | caused by: ", so the innermost reason comes last.
  EXPECT_EQ(first.message(),
            "invalid Intent.FullName: embedded message failed validation | caused by: invalid "
            "FullName.OrgId: value must be a valid QALM name | caused by: only alphanumeric "
            "characters are allowed at start and end of name");

  const platform::Status all = ValidateAll(i);
  const auto records = Records(all);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Field(), "FullName");
  EXPECT_EQ(records[1].Field(), "Meta");
  // All-errors mode nests the inner ValidateAll result: a multi-error.
  const auto* nested = records[1].Cause().Find<MultiError>();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->ErrorName(), "MetaMultiError");
  ASSERT_EQ(nested->AllErrors().size(), 1u);
  EXPECT_EQ(Record(nested->AllErrors()[0]).Reason(), "must be valid QALM labels");
}

TEST(GeneratedValidatorsTest, MetaRules) {
  namespace_::Meta m;
  // Exactly at the limit of 256, in characters of one byte each.
  m.set_description(std::string(256, 'x'));
  EXPECT_TRUE(Validate(m).ok());
  std::string runes;
  for (int i = 0; i < 256; ++i) runes += "é";  // 512 bytes, 256 characters
  m.set_description(runes);
  EXPECT_TRUE(Validate(m).ok());
  // One character more makes 257 and fails. The 512 bytes before it passed, so the limit counts
  // characters and not bytes.
  m.set_description(runes + "x");
  EXPECT_EQ(Validate(m).message(),
            "invalid Meta.Description: value length must be at most 256 runes");
  // Cleared so that the too long description does not add a third record below.
  m.clear_description();

  (*m.mutable_labels())["/x"] = "v";
  (*m.mutable_annotations())["a/b/c"] = "";
  const auto records = Records(ValidateAll(m));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Field(), "Labels");
  EXPECT_EQ(records[0].Reason(), "must be valid QALM labels");
  EXPECT_EQ(records[0].Cause().message(),
            "the prefix part of a QALM label key cannot be empty if a slash (/) is present");
  EXPECT_EQ(records[1].Field(), "Annotations");
  EXPECT_EQ(records[1].Reason(), "must be valid QALM annotations");
}

TEST(GeneratedValidatorsTest, RoleBinding) {
  RoleBinding rb;
  // One subject with a good name, so that in the loop only the role decides the result.
  rb.add_subjects()->set_name("alice");
  struct Case {
    std::string role;
    bool ok;
  };
  // The limits are 1 and 126 bytes, both allowed: 0 bytes and 127 bytes fail, 126 pass, and "é"
  // passes with its 2 bytes.
  for (const Case& c : {Case{"", false}, Case{std::string(126, 'r'), true},
                        Case{std::string(127, 'r'), false}, Case{"é", true}}) {
    rb.set_role(c.role);
    const platform::Status st = Validate(rb);
    EXPECT_EQ(st.ok(), c.ok) << c.role.size();
    if (!c.ok) {
      EXPECT_EQ(Record(st).Reason(), "value length must be between 1 and 126 bytes, inclusive");
    }
  }

  rb.set_role("viewer");
  // The role is valid by now, so the empty list is the only failure left.
  rb.clear_subjects();
  EXPECT_EQ(Validate(rb).message(),
            "invalid RoleBinding.Subjects: value must contain at least 1 item(s)");

  // Items 0 and 1 are good, 2 starts with a space and 3 is empty. The field name carries the
  // position counted from 0, so Validate stops at "Subjects[2]" and ValidateAll goes on to
  // "Subjects[3]".
  rb.add_subjects()->set_name("a");
  rb.add_subjects()->set_name("b");
  rb.add_subjects()->set_name(" bad");
  rb.add_subjects()->set_name("");
  const ValidationError& e = Record(Validate(rb));
  EXPECT_EQ(e.Field(), "Subjects[2]");
  EXPECT_EQ(e.Reason(), "embedded message failed validation");
  // Two steps down: the cause of the item's record is the subject's own record, and the cause of
  // that is the plain error of the name check.
  EXPECT_EQ(Record(e.Cause()).Cause().message(), "subject name cannot start with a space");
  const auto records = Records(ValidateAll(rb));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Field(), "Subjects[2]");
  EXPECT_EQ(records[1].Field(), "Subjects[3]");
}

// Protobuf maps have no fixed iteration order, so the expected lists hold only if the validator
// sorts the keys first. Without that, the first error and the order of the records could change
// from run to run.
TEST(GeneratedValidatorsTest, MapValuesInAscendingKeyOrder) {
  pgvtest::Status s;
  // Indexing a missing key creates its entry with a default value, which fails for lack of a type;
  // "beta" and 3 are then given one and pass.
  for (const char* key : {"zeta", "Ready", "alpha", "beta"}) (*s.mutable_conditions())[key];
  (*s.mutable_conditions())["beta"].set_type("fine");
  (*s.mutable_by_number())[10];
  (*s.mutable_by_number())[-2];
  (*s.mutable_by_number())[3].set_type("fine");
  (*s.mutable_plain())["anything"] = "";

  EXPECT_EQ(Record(Validate(s)).Field(), "Conditions[Ready]");  // 'R' < 'a' bytewise
  std::vector<std::string> fields;
  for (const auto& e : Records(ValidateAll(s))) fields.push_back(e.Field());
  // Number keys are sorted as numbers, with -2 before 10. The good entries and the whole `plain`
  // map leave no record.
  EXPECT_EQ(fields, (std::vector<std::string>{"Conditions[Ready]", "Conditions[alpha]",
                                              "Conditions[zeta]", "ByNumber[-2]", "ByNumber[10]"}));
}

TEST(GeneratedValidatorsTest, IgnoreEmptyAloneTestsNothing) {
  Operation op;
  EXPECT_TRUE(ValidateAll(op).ok());
  // Bytes that are not valid UTF-8 pass as well, since no test is applied to the value.
  op.set_path("\xff not even text");
  op.set_from("");
  EXPECT_TRUE(ValidateAll(op).ok());
}

TEST(GeneratedValidatorsTest, SearchScopeAndIn) {
  SearchScope sc;
  EXPECT_TRUE(Validate(sc).ok());
  // An empty name passed above; the space inside this one is what breaks the scope.
  sc.set_name("a b");
  EXPECT_EQ(Record(Validate(sc)).Reason(), "value must be a valid QALM search query");

  TemplateSpec t;
  EXPECT_EQ(Validate(t).message(),
            "invalid TemplateSpec.TemplateType: value must be in list [OPAGatekeeper]");
  // Both fields are still empty, and an empty string is not in either list, so each gives a
  // record.
  EXPECT_EQ(ValidateAll(t).message(),
            "invalid TemplateSpec.TemplateType: value must be in list [OPAGatekeeper]; invalid "
            "TemplateSpec.ObjectType: value must be in list [ConstraintTemplate]");
  for (const char* bad : {"opagatekeeper", "OPAGatekeeper ", ""}) {
    t.set_template_type(bad);
    EXPECT_FALSE(Validate(t).ok()) << bad;
  }
  // Both fields need their listed value before the whole message passes.
  t.set_template_type("OPAGatekeeper");
  t.set_object_type("ConstraintTemplate");
  EXPECT_TRUE(ValidateAll(t).ok());
}

TEST(GeneratedValidatorsTest, NetworkRules) {
  Network n;
  n.set_cluster_name("my-cluster.prod");
  EXPECT_TRUE(ValidateAll(n).ok());  // empty cidr and json pointer pass
  n.set_cidr("10.0.0.0");
  n.set_json_pointer("/a/");
  n.set_cluster_name("a€");
  // The records do not follow the order of the setters above: the cluster name was set last but
  // comes second, before the JSON pointer.
  const auto records = Records(ValidateAll(n));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Error(),
            "invalid Network.Cidr: must be a valid cidr | caused by: string must be a valid cidr "
            "e.g. 192.0.2.0/24");
  EXPECT_EQ(records[1].Reason(), "value must be a valid cluster name");
  EXPECT_EQ(records[1].Cause().message(),
            "only alphanumeric characters are allowed at start and end of cluster name");
  EXPECT_EQ(records[2].Field(), "JsonPointer");
}

// An absent wrapper is not tested. A present one has its value tested, and here an empty value
// passes too, as the reason text "or an empty string" says.
TEST(GeneratedValidatorsTest, WrappersApplyOnlyWhenPresent) {
  ReattachRequest r;
  r.mutable_full_name()->set_org_id("acme");
  r.mutable_full_name()->set_intent_type("Cluster");
  EXPECT_TRUE(ValidateAll(r).ok());
  r.mutable_proxy_name();  // present and empty
  r.mutable_image_registry()->set_value("");
  EXPECT_TRUE(ValidateAll(r).ok());

  // One character over the limit of 63; the next value sits exactly on it and passes.
  r.mutable_proxy_name()->set_value(std::string(64, 'a'));
  EXPECT_EQ(Validate(r).message(),
            "invalid ReattachRequest.ProxyName: value must be a valid QALM name or an empty string "
            "| caused by: a name cannot be longer than 63 characters");
  r.mutable_proxy_name()->set_value(std::string(63, 'a'));
  EXPECT_TRUE(Validate(r).ok());

  // Breaks three fields in different ways: a missing required message, an uppercase letter and an
  // underscore inside a name.
  r.clear_full_name();
  r.mutable_proxy_name()->set_value("Upper");
  r.mutable_image_registry()->set_value("a_b");
  const auto records = Records(ValidateAll(r));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].Field(), "FullName");
  EXPECT_EQ(records[1].Field(), "ProxyName");
  EXPECT_EQ(records[2].Field(), "ImageRegistry");
  EXPECT_EQ(records[2].Cause().message(),
            "only alphanumeric characters and '-' are allowed in name");
  // The same message under Validate yields only the first of the three.
  EXPECT_EQ(Record(Validate(r)).Field(), "FullName");
}

TEST(GeneratedValidatorsTest, OneofPresenceAndNestedTypes) {
  Choice c;
  EXPECT_TRUE(ValidateAll(c).ok());  // no oneof member set, optional absent
  c.set_name("Bad");
  EXPECT_EQ(Record(Validate(c)).Field(), "Name");
  // Setting another member of a oneof clears the one before, so the bad name is gone and can no
  // longer fail.
  c.mutable_full()->set_org_id("acme");  // replaces the name
  c.mutable_full()->set_intent_type("Pod");
  EXPECT_TRUE(Validate(c).ok());
  // The member that is set is still validated as a nested message, and an empty kind fails there.
  c.mutable_full()->set_intent_type("");
  EXPECT_EQ(Record(Validate(c)).Field(), "Full");

  c.clear_kind();
  // Setting an optional field to an empty string still makes it present, so its minimum of 2 runes
  // applies; when absent it passed at the top of this test.
  c.set_maybe("");  // present: the rule applies
  EXPECT_EQ(Validate(c).message(), "invalid Choice.Maybe: value length must be at least 2 runes");
  c.clear_maybe();

  // Each byte that is not valid UTF-8 counts as one character, which puts the value at the lower
  // limit of 2.
  c.mutable_inner()->set_v("\xff\xfe");  // two characters
  c.mutable_inner()->set_exact("ab");
  EXPECT_TRUE(Validate(c).ok());
  // Four runes against a maximum of 3, and below 1 byte where exactly 2 are required, so `inner`
  // now fails twice.
  c.mutable_inner()->set_v("abcd");
  c.mutable_inner()->set_exact("e");
  c.add_inners()->set_v("x");
  const ValidationError& inner = Record(Validate(c));
  EXPECT_EQ(inner.Field(), "Inner");
  EXPECT_EQ(inner.Cause().message(),
            "invalid Choice_Inner.V: value length must be between 2 and 3 runes, inclusive");
  // Two records, one per failing field of Choice: the two failures inside `inner` are joined in
  // the cause of the first record.
  const auto records = Records(ValidateAll(c));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].Field(), "Inners[0]");
  EXPECT_EQ(records[0].Cause().message(),
            "invalid Choice_Inner.V: value length must be between 2 and 3 runes, inclusive; "
            "invalid Choice_Inner.Exact: value length must be 2 bytes");
}

// The reason prints the list entries as they are, separated by spaces, so quotes and backslashes
// have to survive the trip through generated C++ source unchanged.
TEST(GeneratedValidatorsTest, InListWithEscapes) {
  Choice c;
  c.set_quoted("x");
  EXPECT_EQ(Record(Validate(c)).Reason(), "value must be in list [a\"b c\\d é?]");
  // Each listed entry passes, and so does the empty string, although the reason does not list it.
  for (const char* ok : {"a\"b", "c\\d", "é?", ""}) {
    c.set_quoted(ok);
    EXPECT_TRUE(Validate(c).ok()) << ok;
  }
}

}  // namespace
}  // namespace pgvtest
