/*
 * Pins the exact texts of validation errors and the way a caller gets from a Status back to its
 * typed detail and cause. The Collector tests run both modes through Fail and Result, checking
 * what Fail tells the validator to do and which detail type comes out.
 */
#include "protoc-gen-validate/validate/errors.h"

#include <gtest/gtest.h>

namespace protoc_gen_validate::validate {
namespace {

TEST(ValidationErrorTest, TextAndAccessors) {
  const platform::Status cause =
      platform::Status::Error("a name cannot be empty or be longer than 63 characters");
  platform::Status st =
      MakeValidationError("FullName", "OrgId", "value must be a valid QALM name", cause);
  EXPECT_EQ(st.message(),
            "invalid FullName.OrgId: value must be a valid QALM name | caused by: a name cannot be "
            "empty or be longer than 63 characters");
  const auto* e = st.Find<ValidationError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Field(), "OrgId");
  EXPECT_EQ(e->Reason(), "value must be a valid QALM name");
  EXPECT_EQ(e->Cause(), cause);
  EXPECT_FALSE(e->Key());
  EXPECT_EQ(e->ErrorName(), "FullNameValidationError");
  EXPECT_EQ(e->Error(), st.message());
  // The cause is reachable in two ways, through the detail above and through the Status itself,
  // and both have to give the same value.
  EXPECT_EQ(st.cause(), cause);
  EXPECT_TRUE(st.Is(cause));
}

TEST(ValidationErrorTest, KeyAndNoCause) {
  // An empty Status as cause counts as OK, so the text has no "caused by" part.
  platform::Status st = MakeValidationError("Meta", "Labels[x]", "r", {}, /*key=*/true);
  EXPECT_EQ(st.message(), "invalid key for Meta.Labels[x]: r");
  EXPECT_TRUE(st.cause().ok());
}

TEST(CollectorTest, FirstErrorModeStopsAndReturnsTheRecord) {
  Collector c("Intent", /*all=*/false);
  // True tells the validator to stop at once and return Result().
  EXPECT_TRUE(c.Fail("FullName", "value is required"));
  platform::Status st = c.Result();
  EXPECT_EQ(st.message(), "invalid Intent.FullName: value is required");
  EXPECT_NE(st.Find<ValidationError>(), nullptr);
  // The single failure is returned as it is, without a MultiError around it.
  EXPECT_EQ(st.Find<MultiError>(), nullptr);
}

TEST(CollectorTest, AllErrorsModeJoinsInOrder) {
  Collector c("FullName", /*all=*/true);
  // Without failures the result is OK even in all-errors mode, not a MultiError with an empty
  // list.
  EXPECT_TRUE(c.Result().ok());
  EXPECT_FALSE(c.Fail("OrgId", "a"));
  EXPECT_FALSE(c.Fail("IntentType", "b"));
  platform::Status st = c.Result();
  const auto* m = st.Find<MultiError>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->ErrorName(), "FullNameMultiError");
  ASSERT_EQ(m->AllErrors().size(), 2u);
  EXPECT_EQ(m->AllErrors()[0].Find<ValidationError>()->Field(), "OrgId");
  EXPECT_EQ(st.message(), "invalid FullName.OrgId: a; invalid FullName.IntentType: b");
}

TEST(FieldNameTest, ItemsAndKeys) {
  EXPECT_EQ(IndexedField("Subjects", 2), "Subjects[2]");
  EXPECT_EQ(KeyedField("Conditions", "Ready"), "Conditions[Ready]");
}

}  // namespace
}  // namespace protoc_gen_validate::validate
