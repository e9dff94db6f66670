#include "agent/pkg/intent-agent/common/token_secret_guard.h"

#include <gtest/gtest.h>

#include "platform/context/testing/fake_clock.h"
#include "platform/kube/errors.h"
#include "platform/kube/testing/fake_client.h"

namespace agent::pkg::intent_agent::common {
namespace {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::kube::Json;
using platform::kube::Unstructured;

// Answers self access reviews with `allowed` (or `fail`), recording them.
class Reviews : public platform::kube::testing::FakeClient {
 public:
  Result<Unstructured> Create(const Context& ctx, const platform::kube::GroupVersionResource& gvr,
                              const std::string& ns, const Unstructured& obj,
                              const platform::kube::CreateOptions& opts) override {
    if (gvr.resource != "selfsubjectaccessreviews") {
      return FakeClient::Create(ctx, gvr, ns, obj, opts);
    }
    asked.push_back(obj.content()["spec"]["resourceAttributes"]);
    if (!fail.ok()) return fail;
    Json answer = obj.content();
    answer["status"] = {{"allowed", allowed}};
    return Unstructured(answer);
  }
  bool allowed = false;
  Status fail;
  std::vector<Json> asked;
};

TEST(TokenSecretGuardTest, AsksTheAPIServerForItsOwnRightAndKeepsTheAnswerBriefly) {
  auto api = std::make_shared<Reviews>();
  auto clock = std::make_shared<platform::testing::FakeClock>();
  TokenSecretGuard guard(api, clock);

  Status refused = guard.MayWriteTokenSecret(Context::Background(), "ns", "tok");
  EXPECT_TRUE(platform::kube::IsForbidden(refused)) << refused.message();
  EXPECT_EQ(refused.message(),
            "secrets \"tok\" is forbidden: a Secret of type "
            "\"kubernetes.io/service-account-token\" is written only where the agent may itself "
            "create serviceaccounts/token (the corvane-agent-remote-actions binding grants it), "
            "and it may not in namespace \"ns\"");
  ASSERT_EQ(api->asked.size(), 1u);
  EXPECT_EQ(api->asked[0], (Json{{"namespace", "ns"},
                                 {"verb", "create"},
                                 {"group", ""},
                                 {"resource", "serviceaccounts"},
                                 {"subresource", "token"}}));

  // Kept for a short time per namespace, then asked again.
  api->allowed = true;
  EXPECT_FALSE(guard.MayWriteTokenSecret(Context::Background(), "ns", "tok").ok());
  EXPECT_EQ(api->asked.size(), 1u);
  EXPECT_TRUE(guard.MayWriteTokenSecret(Context::Background(), "other", "tok").ok());
  EXPECT_EQ(api->asked.size(), 2u);
  clock->Advance(TokenSecretGuard::kAnswerLifetime);
  EXPECT_TRUE(guard.MayWriteTokenSecret(Context::Background(), "ns", "tok").ok());
  EXPECT_EQ(api->asked.size(), 3u);

  // A failed review refuses and is not kept.
  clock->Advance(TokenSecretGuard::kAnswerLifetime);
  api->fail = Status::Error("connection refused");
  EXPECT_EQ(guard.MayWriteTokenSecret(Context::Background(), "ns", "tok").message(),
            "reviewing the right to request service-account tokens: connection refused");
  api->fail = Status();
  EXPECT_TRUE(guard.MayWriteTokenSecret(Context::Background(), "ns", "tok").ok());
  EXPECT_EQ(api->asked.size(), 5u);
}

TEST(TokenSecretGuardTest, OnlyCoreSecretsOfTheTokenTypeCount) {
  auto of = [](const std::string& api_version, const std::string& kind, const char* type) {
    Json j = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", "x"}}}};
    if (type != nullptr) j["type"] = type;
    return Unstructured(j);
  };
  EXPECT_TRUE(IsServiceAccountTokenSecret(of("v1", "Secret", kServiceAccountTokenSecretType)));
  EXPECT_FALSE(IsServiceAccountTokenSecret(of("v1", "Secret", "Opaque")));
  EXPECT_FALSE(IsServiceAccountTokenSecret(of("v1", "Secret", nullptr)));
  EXPECT_FALSE(
      IsServiceAccountTokenSecret(of("x.example/v1", "Secret", kServiceAccountTokenSecretType)));
  EXPECT_FALSE(IsServiceAccountTokenSecret(of("v1", "ConfigMap", kServiceAccountTokenSecretType)));
}

}  // namespace
}  // namespace agent::pkg::intent_agent::common
