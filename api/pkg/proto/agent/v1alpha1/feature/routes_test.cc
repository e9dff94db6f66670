/*
 * Checks the compiled feature and intent routes against the HTTP bindings declared in the protobuf
 * schemas, then checks path matching and the rule that Init comes before any read. The fixture
 * initialises both packages, while the death test stands outside it.
 */
#include "api/pkg/proto/agent/v1alpha1/feature/routes.h"

#include <gtest/gtest.h>

#include "api/pkg/proto/agent/v1alpha1/intent/routes.h"
#include "pb/agent/v1alpha1/feature/feature_server.gen.pb.h"
#include "pb/agent/v1alpha1/intent/intent_server.gen.pb.h"
#include "pb/google/api/annotations.pb.h"

namespace api::pkg::proto::agent::v1alpha1::feature {
namespace {

// Returns the google.api.http option of a method given by its full name, such as
// "qalm.agent.v1alpha1.feature.FeatureResourceService.Get".
const google::api::HttpRule& Rule(const std::string& method) {
  // Referencing the schemas links them in, and so registers them.
  qalm::agent::v1alpha1::feature::GetFeatureRequest::descriptor();
  qalm::agent::v1alpha1::intent::PatchIntentRequest::descriptor();
  const auto* m = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(method);
  EXPECT_NE(m, nullptr) << method;
  return m->options().GetExtension(google::api::http);
}

class RoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    Init();
    intent::Init();
  }
};

TEST_F(RoutesTest, PatternsFollowTheSchemaBindings) {
  // The templates are written by hand in routes.cc, so this comparison catches a schema binding
  // that changes without them.
  EXPECT_EQ(GetRoute().Template(),
            Rule("qalm.agent.v1alpha1.feature.FeatureResourceService.Get").get());
  EXPECT_EQ(ListRoute().Template(),
            Rule("qalm.agent.v1alpha1.feature.FeatureResourceService.List").get());
  EXPECT_EQ(intent::PatchRoute().Template(),
            Rule("qalm.agent.v1alpha1.intent.IntentResourceService.Patch").patch());
}

TEST_F(RoutesTest, GetBindsFeatureNameWithColon) {
  // The name holds a colon, which must stay part of the variable and not be split off as a custom
  // verb.
  auto m = GetRoute().Match("/v1alpha1/features/pxq.extension-flag:agent.enable-pprof");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("full_name.name"), "pxq.extension-flag:agent.enable-pprof");
  EXPECT_EQ(GetRoute().BoundFields(), std::vector<std::string>{"full_name.name"});
  EXPECT_TRUE(ListRoute().BoundFields().empty());
  EXPECT_TRUE(ListRoute().Match("/v1alpha1/features").has_value());
  EXPECT_EQ(intent::PatchRoute().Match("/v1alpha1/intents/web")->at("full_name.name"), "web");
}

// It uses plain TEST because the fixture's SetUp would run Init.
TEST(RoutesDeathTest, ReadingBeforeInitialisationEndsTheProcess) {
  // The threadsafe style runs the statement in a fresh process, which has
  // not run Init.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(intent::PatchRoute(), "routes read before their package was initialised");
}

}  // namespace
}  // namespace api::pkg::proto::agent::v1alpha1::feature
