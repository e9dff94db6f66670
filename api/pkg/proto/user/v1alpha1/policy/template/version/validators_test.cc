// The policy template version package's validators, with exact texts in
// both modes.

#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/validation.h"
#include "pb/user/v1alpha1/policy/template/version/version.pb.validate.h"
#include "pb/user/v1alpha1/policy/template/version/version_server.gen.pb.validate.h"
#include "protoc-gen-validate/validate/errors.h"

namespace api::pkg::proto::user::v1alpha1::policy::template_::version {
namespace {

namespace pb = ::qalm::user::v1alpha1::policy::template_::version;
using protoc_gen_validate::validate::MultiError;

using api::pkg::proto::schematest::ExpectValidationCases;
using api::pkg::proto::schematest::kEmbedded;
// The text names the allowed list but not the rejected value, so one constant serves for every bad
// input.
const std::string kTemplateType =
    "invalid Spec.TemplateType: value must be in list [OPAGatekeeper]";
const std::string kObjectType =
    "invalid Spec.ObjectType: value must be in list [ConstraintTemplate]";

// The smallest Spec that passes: the two fields with an in-list rule are set and the rest stay at
// their defaults.
pb::Spec GoodSpec() {
  pb::Spec s;
  s.set_template_type("OPAGatekeeper");
  s.set_object_type("ConstraintTemplate");
  return s;
}

// A baseline that passes in full, from which the cases below spoil one field at a time. The org_id
// stays empty because it has no rule.
pb::Version Valid() {
  pb::Version v;
  v.mutable_full_name()->set_template_name("t1");
  v.mutable_full_name()->set_name("r1");
  *v.mutable_spec() = GoodSpec();
  return v;
}

using api::pkg::proto::schematest::Records;

TEST(VersionSpecValidatorTest, InRulesAreExact) {
  // An unset string is "", which is not in either list, so a default Spec fails both rules, in
  // field order.
  const pb::Spec defaults;
  EXPECT_EQ(pb::Validate(defaults).message(), kTemplateType);
  EXPECT_EQ(Records(pb::ValidateAll(defaults)),
            (std::vector<std::string>{kTemplateType, kObjectType}));
  EXPECT_EQ(pb::ValidateAll(defaults).message(), kTemplateType + "; " + kObjectType);

  // The match is exact: a difference in case, or a space at either end, is enough to fail.
  for (const char* bad : {"opagatekeeper", "OPAGatekeeper ", " OPAGatekeeper", ""}) {
    pb::Spec s = GoodSpec();
    s.set_template_type(bad);
    EXPECT_EQ(pb::Validate(s).message(), kTemplateType) << bad;
  }
  // The template type is good here, so first-failure mode gets as far as the object type.
  for (const char* bad : {"constrainttemplate", "ConstraintTemplate ", ""}) {
    pb::Spec s = GoodSpec();
    s.set_object_type(bad);
    EXPECT_EQ(pb::Validate(s).message(), kObjectType) << bad;
  }
  pb::Spec good = GoodSpec();
  // Text that is not well-formed YAML passes, since the object's content is not parsed by
  // validation.
  good.set_object("not: [parsed");
  good.set_deprecated(true);
  good.add_data_inventory();
  EXPECT_TRUE(pb::ValidateAll(good).ok());
}

TEST(VersionValidatorTest, RecordsInOrderInBothModes) {
  pb::Version no_name;
  // Calling the mutable accessor makes the spec present without setting a field. A present spec is
  // validated and fails; an absent one would add nothing.
  no_name.mutable_spec();
  pb::Version empty_template = Valid();
  empty_template.mutable_full_name()->set_template_name("");
  pb::GetVersionRequest base;
  base.mutable_full_name()->set_template_name("Base");
  base.mutable_full_name()->set_name("r1");
  pb::GetVersionRequest star;
  // A lone "*" is refused as a name but accepted as a search scope, as the last test shows.
  star.mutable_full_name()->set_template_name("*");
  star.mutable_full_name()->set_name("r1");
  pb::ListVersionsRequest list_long;
  // One character over the limit of 253.
  list_long.mutable_search_scope()->set_template_name(std::string(254, 'a'));
  pb::SearchScope both;
  both.set_template_name("a b");
  both.set_name("a/b");
  pb::ListVersionsResponse listed;
  // Versions 0 and 1 stay valid, so the records must carry the indices 2 and 3 rather than count
  // from 0.
  for (int i = 0; i < 4; ++i) *listed.add_versions() = Valid();
  listed.mutable_versions(2)->mutable_spec()->set_template_type("custom");
  listed.mutable_versions(3)->mutable_spec()->set_template_type("custom");
  pb::WatchVersionsResponse watch_custom;
  *watch_custom.mutable_version() = Valid();
  watch_custom.mutable_version()->mutable_spec()->set_template_type("custom");

  const std::string scope_chars =
      api::pkg::proto::schematest::kScope + api::pkg::proto::schematest::kScopeChars;
  // Only the template type is spoiled in the cases that use this, so the embedded Spec reports one
  // failure.
  const std::string bad_spec = "invalid Version.Spec: " + kEmbedded + kTemplateType;
  // Each case holds a label, the results of both modes and the expected records in order. In the
  // first case the embedded Spec has two failures, yet they form one record of the Version, joined
  // by "; " inside it.
  ExpectValidationCases({
      {"without full name, spec at defaults",
       pb::Validate(no_name),
       pb::ValidateAll(no_name),
       {"invalid Version.FullName: value is required",
        "invalid Version.Spec: " + kEmbedded + kTemplateType + "; " + kObjectType}},
      {"empty template name",
       pb::Validate(empty_template),
       pb::ValidateAll(empty_template),
       {"invalid Version.FullName: " + kEmbedded +
        "invalid FullName.TemplateName: value must be a valid QALM name | caused by: a name "
        "cannot be empty or be longer than 63 characters"}},
      {"template name Base",
       pb::Validate(base),
       pb::ValidateAll(base),
       {"invalid GetVersionRequest.FullName: " + kEmbedded +
        "invalid FullName.TemplateName: value must be a valid QALM name | caused by: only "
        "alphanumeric characters are allowed at start and end of name"}},
      {"template name *",
       pb::Validate(star),
       pb::ValidateAll(star),
       {"invalid GetVersionRequest.FullName: " + kEmbedded +
        "invalid FullName.TemplateName: value must be a valid QALM name | caused by: only "
        "alphanumeric characters are allowed at start and end of name"}},
      {"long search scope",
       pb::Validate(list_long),
       pb::ValidateAll(list_long),
       {"invalid ListVersionsRequest.SearchScope: " + kEmbedded +
        "invalid SearchScope.TemplateName: value must be a valid QALM search query | caused by: "
        "a search scope cannot be longer than 253 characters"}},
      {"search scope with two bad fields",
       pb::Validate(both),
       pb::ValidateAll(both),
       {"invalid SearchScope.TemplateName: " + scope_chars,
        "invalid SearchScope.Name: " + scope_chars}},
      {"listed versions 2 and 3",
       pb::Validate(listed),
       pb::ValidateAll(listed),
       {"invalid ListVersionsResponse.Versions[2]: " + kEmbedded + bad_spec,
        "invalid ListVersionsResponse.Versions[3]: " + kEmbedded + bad_spec}},
      {"watched custom template",
       pb::Validate(watch_custom),
       pb::ValidateAll(watch_custom),
       {"invalid WatchVersionsResponse.Version: " + kEmbedded + bad_spec}},
  });
}

// The counterpart of the failures above: absent messages, fields without rules and a wildcard
// scope add no records.
TEST(VersionValidatorTest, WhatPasses) {
  pb::Version v = Valid();
  v.clear_spec();  // an absent spec adds nothing
  v.mutable_full_name()->set_org_id("any text: at all");
  pb::SearchScope star;
  star.set_template_name("*");
  // A delete event without a version passes, so the version is not required in a watch response.
  pb::WatchVersionsResponse deleted;
  deleted.set_event_type(qalm::machinery::v1alpha1::event::DELETE);
  pb::WatchVersionsResponse unknown;
  // The cast stores a bare number in the enum field, and no rule limits which numbers are
  // accepted.
  unknown.set_event_type(static_cast<qalm::machinery::v1alpha1::event::Type>(42));
  // The null Spec needs its cast to select the overload, and it validates as OK.
  for (const platform::Status& st :
       {pb::ValidateAll(v), pb::ValidateAll(star), pb::ValidateAll(deleted),
        pb::ValidateAll(unknown), pb::ValidateAll(pb::ListVersionsRequest()),
        pb::ValidateAll(pb::EnumerateVersionsResponse()),
        pb::ValidateAll(static_cast<const pb::Spec*>(nullptr))}) {
    EXPECT_TRUE(st.ok()) << st.message();
  }
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::policy::template_::version
