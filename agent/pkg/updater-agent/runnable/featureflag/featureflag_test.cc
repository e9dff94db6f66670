/*
 * Runs the refresh handler against a test cluster's API server and a test control plane reached
 * over TLS. The fixture first creates a namespace, starts the control-plane server and stores the
 * access secret, then builds the handler on top of them. A test sets the server's feature list,
 * runs one refresh with Handle, and reads the config map back through the fixture's own client.
 * The fixture's logger writes to a capture, so tests can also check what a refresh logged. The key
 * rule is tested apart, without the fixture.
 */
#include "agent/pkg/updater-agent/runnable/featureflag/featureflag.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "agent/pkg/log/log.h"
#include "platform/kube/base64.h"
#include "platform/kube/testing/forwarding_client.h"
#include "platform/log/testing/capture.h"
#include "test/cluster/cluster.h"
#include "test/controlplane/certs.h"
#include "test/controlplane/server.h"

namespace agent::pkg::updater_agent::runnable::featureflag {
namespace {

using platform::Context;
using platform::Status;
using platform::kube::Unstructured;
namespace featurepb = ::qalm::agent::v1alpha1::feature;

const platform::kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const platform::kube::GroupVersionResource kSecrets{"", "v1", "secrets"};
constexpr char kMap[] = "pxq-feature-flags";

// With no value the spec stays unset, which is not the same as an empty value: the mirror drops
// the first and writes an empty entry for the second.
featurepb::Feature Feature(const std::string& name, std::optional<std::string> value) {
  featurepb::Feature f;
  f.mutable_full_name()->set_name(name);
  if (value) f.mutable_spec()->set_value(*value);
  return f;
}

class FeatureFlagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = test::cluster::TestCluster::Get();
    ASSERT_TRUE(cluster.ok()) << cluster.status().message();
    // The map and the secret have fixed names, so each test needs a namespace of its own.
    auto ns = (*cluster)->CreateNamespace("flags-");
    ASSERT_TRUE(ns.ok());
    ns_ = *ns;
    auto cfg = platform::kube::LoadKubeconfigFile((*cluster)->admin_kubeconfig_path());
    ASSERT_TRUE(cfg.ok());
    kube_ = *platform::kube::NewClient(*cfg);

    auto pki = test::controlplane::GenerateTestPki();
    ASSERT_TRUE(pki.ok());
    server_ = std::make_unique<test::controlplane::ControlPlaneServer>(
        test::controlplane::ServerOptions{pki->ServerChainPem(), pki->leaf.key_pem, "", 0});
    // The server must be running before its address is read for the channel below.
    ASSERT_TRUE(server_->Start().ok());
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pki->root.cert_pem;
    grpc::ChannelArguments args;
    // The certificate is checked against this name instead of the address dialled.
    args.SetSslTargetNameOverride("controlplane.test");
    auto channel = grpc::CreateCustomChannel(server_->address(), grpc::SslCredentials(ssl), args);

    // The token JSON is encoded twice. The API server expects base64 in a secret's data, which
    // accounts for the outer layer; the inner one is part of the stored value itself.
    auto secret = Unstructured::FromJSON(
        R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"pxq-access-secret"},"data":{"access_token_info":")" +
        platform::kube::Base64Encode(platform::kube::Base64Encode(R"({"access_token":"t0k"})")) +
        R"("}})");
    ASSERT_TRUE(secret.ok());
    ASSERT_TRUE(kube_->Create(Context::Background(), kSecrets, ns_, *secret).ok());

    feature_client_ =
        std::make_shared<api::pkg::proto::agent::v1alpha1::feature::FeatureResourceServiceClient>(
            channel);
    handler_ = NewHandler(kube_, std::chrono::seconds(10));
    // The handler's log lines reach the capture through this context, so tests that use Logged
    // must pass ctx_ to Handle.
    ctx_ = log_::NewContext(Context::Background(), logger_);
  }

  // A handler on `client` whose calls are bounded by `timeout`.
  std::shared_ptr<RefreshHandler> NewHandler(std::shared_ptr<platform::kube::Client> client,
                                             std::chrono::nanoseconds timeout) {
    // Uses feature_client_, so SetUp has to set that first. The given client serves both the
    // secret read and the config map calls, which lets a test slow down both with one wrapper.
    extension_framework::pkg::auth::AuthConfig auth;
    auth.auth_access_secret_namespace = ns_;
    auth.auth_access_secret_name = "pxq-access-secret";
    return std::make_shared<RefreshHandler>(
        extension_framework::pkg::auth::NewAuthContext(auth, logger_), Context::Background(),
        std::move(client), FeatureFlagRef{ns_, kMap, timeout}, feature_client_);
  }

  // Reads through kube_ and not the handler's client, so a wrapped client does not affect the
  // check. A failed read marks the test as failed and yields an empty object.
  Unstructured Map() {
    auto cm = kube_->Get(Context::Background(), kConfigMaps, ns_, kMap);
    EXPECT_TRUE(cm.ok()) << cm.status().message();
    return cm.ok() ? *cm : Unstructured();
  }

  // Looks for a substring in the records of the whole test, so a match may come from an earlier
  // refresh.
  bool Logged(const std::string& text) const {
    for (const auto& r : out_->records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string ns_;
  std::shared_ptr<platform::kube::Client> kube_;
  std::unique_ptr<test::controlplane::ControlPlaneServer> server_;
  std::shared_ptr<api::pkg::proto::agent::v1alpha1::feature::FeatureResourceServiceClient>
      feature_client_;
  std::shared_ptr<RefreshHandler> handler_;
  // Must stay declared before logger_, whose initializer copies this pointer; members are
  // initialized in declaration order.
  std::shared_ptr<platform::log_::testing::CaptureOutput> out_ =
      std::make_shared<platform::log_::testing::CaptureOutput>();
  platform::log_::Logger logger_{out_, platform::log_::Level::kDebug,
                                 platform::log_::Format::kText};
  Context ctx_ = Context::Background();
};

TEST_F(FeatureFlagTest, MirrorsTheFeatureList) {
  server_->SetFeatures({Feature("a", "on"), Feature("b", "off")});
  ASSERT_TRUE(handler_->Handle(ctx_).ok());
  Unstructured cm = Map();
  EXPECT_EQ(cm.GetLabels(), (platform::kube::StringMap{{"qalm.example/managed", "true"}}));
  EXPECT_EQ(cm.content()["binaryData"],
            (nlohmann::json{{"a", platform::kube::Base64Encode("on")},
                            {"b", platform::kube::Base64Encode("off")}}));
  // Checked before the second refresh, so one request here means one list call per refresh.
  auto requests = server_->FeatureListRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].has_search_scope());
  auto calls = server_->Calls();
  EXPECT_EQ(calls.back().Header("authorization"), "Bearer t0k");

  // Someone else's data and labels stay; binaryData is replaced whole.
  cm.content()["data"] = {{"note", "mine"}};
  (void)cm.SetLabels({{"qalm.example/managed", "true"}, {"team", "x"}});
  ASSERT_TRUE(kube_->Update(Context::Background(), kConfigMaps, ns_, cm).ok());
  // Of these six, the bad key, the empty name and the feature without a spec are dropped. The
  // empty value is kept, and the second "a" overwrites the first, which leaves two entries: "a"
  // with "later" and "empty" with nothing.
  server_->SetFeatures({Feature("a", "on"), Feature("bad key", "x"), Feature("", "y"),
                        Feature("nospec", std::nullopt), Feature("empty", ""),
                        Feature("a", "later")});
  ASSERT_TRUE(handler_->Handle(ctx_).ok());
  cm = Map();
  EXPECT_EQ(cm.content()["binaryData"],
            (nlohmann::json{{"a", platform::kube::Base64Encode("later")}, {"empty", ""}}));
  EXPECT_EQ(cm.content()["data"], (nlohmann::json{{"note", "mine"}}));
  EXPECT_EQ(cm.GetLabels().at("team"), "x");
  // Both spellings are accepted because the text format may escape the quotes inside a message.
  EXPECT_TRUE(Logged("skipping feature flag \\\"bad key\\\": not a valid config map key") ||
              Logged("skipping feature flag \"bad key\": not a valid config map key"));

  // An empty list empties binaryData.
  server_->SetFeatures({});
  ASSERT_TRUE(handler_->Handle(ctx_).ok());
  // An emptied map may come back as an absent field or as an empty object; both count as cleared.
  const auto* data = Map().Field({"binaryData"});
  EXPECT_TRUE(data == nullptr || data->empty());
}

TEST_F(FeatureFlagTest, FailuresLeaveTheMapAlone) {
  server_->SetFeatures({Feature("a", "on")});
  ASSERT_TRUE(handler_->Handle(ctx_).ok());
  // The API server gives an object a new resource version when it changes, so finding the same one
  // at the end shows that neither failed refresh altered the map.
  const std::string rv = Map().GetResourceVersion();

  server_->SetTokenFailure(grpc::Status::OK);
  server_->RefuseConnections();
  Status err = handler_->Handle(ctx_);
  EXPECT_EQ(err.message().rfind("list feature flags from backend: ", 0), 0u) << err.message();
  // With the backend reachable again, the deleted secret is the only cause left for the next
  // failure, and the error prefix tells the two steps apart.
  ASSERT_TRUE(server_->AcceptConnections().ok());

  ASSERT_TRUE(kube_->Delete(Context::Background(), kSecrets, ns_, "pxq-access-secret").ok());
  err = handler_->Handle(ctx_);
  EXPECT_EQ(err.message().rfind("get auth context to communicate back with backend: ", 0), 0u)
      << err.message();
  EXPECT_EQ(Map().GetResourceVersion(), rv);
}

// Every read takes most of the connect time-out (the auth read of the
// access secret and the config map read alike).
class SlowReads : public platform::kube::testing::ForwardingClient {
 public:
  SlowReads(std::shared_ptr<platform::kube::Client> inner, std::chrono::milliseconds delay)
      : ForwardingClient(std::move(inner)), delay_(delay) {}
  platform::Result<Unstructured> Get(const Context& ctx,
                                     const platform::kube::GroupVersionResource& gvr,
                                     const std::string& ns, const std::string& name,
                                     const platform::kube::GetOptions& o,
                                     const std::string& sub) override {
    // The wait runs on the caller's context, so the delay uses up that call's time-out; if the
    // context ends first, its error is returned and nothing is read.
    if (ctx.WaitFor(delay_)) return ctx.Err();
    return ForwardingClient::Get(ctx, gvr, ns, name, o, sub);
  }

 private:
  std::chrono::milliseconds delay_;
};

// Each call of a refresh has the whole connect time-out: two calls that
// together take longer than it still succeed.
TEST_F(FeatureFlagTest, EachCallHasItsOwnTimeOut) {
  server_->SetFeatures({Feature("a", "on")});
  // Two reads of 600 ms take 1200 ms in all, over the 1 s limit, yet each alone is within it. With
  // one deadline for both, the second read would be cut off after about 400 ms.
  auto handler = NewHandler(std::make_shared<SlowReads>(kube_, std::chrono::milliseconds(600)),
                            std::chrono::seconds(1));
  Status err = handler->Handle(ctx_);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Map().content()["binaryData"],
            (nlohmann::json{{"a", platform::kube::Base64Encode("on")}}));
}

// The table covers the allowed punctuation, the empty key, a space, a slash, a lone dot and a
// leading double dot. The length limit is tested on both sides: 253 characters pass, 254 do not.
TEST(IsConfigMapKeyTest, Keys) {
  const std::pair<const char*, bool> cases[] = {
      {"pxq.limit.cluster.pods.count", true},
      {"a-b_c.D9", true},
      {"", false},
      {"bad key", false},
      {".", false},
      {"..x", false},
      {"a/b", false},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(IsConfigMapKey(key), want) << key;
  EXPECT_TRUE(IsConfigMapKey(std::string(253, 'a')));
  EXPECT_FALSE(IsConfigMapKey(std::string(254, 'a')));
}

}  // namespace
}  // namespace agent::pkg::updater_agent::runnable::featureflag
