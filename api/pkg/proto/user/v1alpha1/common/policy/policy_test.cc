// The common policy schema: file, fields, JSON form, and validation that
// never fails.

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "api/pkg/proto/schematest/descriptor_table.h"
#include "api/pkg/proto/user/v1alpha1/common/policy/init.h"
#include "pb/user/v1alpha1/common/policy/policy.pb.validate.h"

namespace api::pkg::proto::user::v1alpha1::common::policy {
namespace {

using namespace api::pkg::proto::schematest;  // NOLINT: test tables
namespace pb = ::qalm::user::v1alpha1::common::policy;

TEST(CommonPolicySchemaTest, FileAndFields) {
  // Init asks for a descriptor from this file, so the file is linked in and built before it is
  // looked up by name.
  Init();
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "user/v1alpha1/common/policy/policy.proto");
  ASSERT_NE(file, nullptr);
  ExpectFileInOrder(file, "qalm.user.v1alpha1.common.policy",
                    {"google/protobuf/struct.proto", "google/api/field_behavior.proto",
                     "k8s/meta/v1/generated.proto"});
  EXPECT_EQ(MessageNames(file), (std::vector<std::string>{"Spec", "LabelSelector"}));
  // Counts cannot be negative, so a sum of zero proves that there are no enums, no services and no
  // extensions.
  EXPECT_EQ(file->enum_type_count() + file->service_count() + file->extension_count(), 0);
  EXPECT_EQ(FieldsText(pb::Spec::descriptor()),
            "1 type string; 2 recipe string; 3 recipe_version string; "
            "4 input google.protobuf.Struct; 5 namespace_selector LabelSelector; "
            "6 resources []string");
  EXPECT_EQ(AnnotationsText(pb::Spec::descriptor()),
            "type REQUIRED; recipe REQUIRED; resources OUTPUT_ONLY");
  EXPECT_EQ(FieldsText(pb::LabelSelector::descriptor()),
            "1 match_expressions []k8s.io.apimachinery.pkg.apis.meta.v1.LabelSelectorRequirement");
  // An empty text means that the selector's one field carries no annotation.
  EXPECT_EQ(AnnotationsText(pb::LabelSelector::descriptor()), "");
}

// Reads a policy from JSON, checks it through the typed accessors, then prints it again to see
// that the lowerCamelCase names survive the round trip.
TEST(CommonPolicySchemaTest, JsonNamesAndNestedInput) {
  const std::string json =
      R"({"type":"security","recipe":"no-root","recipeVersion":"v2",)"
      R"("input":{"limits":{"cpu":1.5,"tags":["a",null,true]},"note":null},)"
      R"("namespaceSelector":{"matchExpressions":[{"key":"env","operator":"In",)"
      R"("values":["prod"]}]}})";
  pb::Spec spec;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &spec).ok());
  EXPECT_EQ(spec.recipe_version(), "v2");
  // The null inside "tags" is kept as an element of its own, so "a", null and true make three.
  EXPECT_EQ(spec.input()
                .fields()
                .at("limits")
                .struct_value()
                .fields()
                .at("tags")
                .list_value()
                .values_size(),
            3);
  EXPECT_EQ(spec.namespace_selector().match_expressions(0).key(), "env");
  std::string back;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(spec, &back).ok());
  // Only the names are searched for, so the test does not depend on the spacing or field order of
  // the printed JSON.
  for (const char* name : {"\"recipeVersion\"", "\"namespaceSelector\"", "\"matchExpressions\""}) {
    EXPECT_NE(back.find(name), std::string::npos) << name << " in " << back;
  }
  // The nested input passes validation whatever it holds.
  EXPECT_TRUE(pb::ValidateAll(spec).ok());
}

// The empty Spec passes although type and recipe are annotated REQUIRED: that annotation describes
// the field and is not a validation rule.
TEST(CommonPolicyValidatorTest, NothingFails) {
  pb::Spec empty;
  pb::LabelSelector odd;
  auto* req = odd.add_match_expressions();
  req->set_key("");
  // The accessor ends in an underscore because "operator" is a C++ keyword. The value is not one
  // of the Kubernetes operators, and still passes.
  req->set_operator_("Sometimes");
  for (const platform::Status& st : {pb::Validate(empty), pb::ValidateAll(empty),
                                     pb::ValidateAll(odd), pb::ValidateAll(pb::LabelSelector()),
                                     pb::ValidateAll(static_cast<const pb::Spec*>(nullptr))}) {
    EXPECT_TRUE(st.ok()) << st.message();
  }
}

}  // namespace
}  // namespace api::pkg::proto::user::v1alpha1::common::policy
