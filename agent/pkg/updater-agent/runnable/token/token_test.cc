#include "agent/pkg/updater-agent/runnable/token/token.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "agent/pkg/log/log.h"
#include "platform/context/testing/eventually.h"
#include "platform/kube/base64.h"
#include "platform/kube/config.h"
#include "platform/kube/errors.h"
#include "platform/log/testing/capture.h"
#include "test/cluster/cluster.h"
#include "test/controlplane/certs.h"
#include "test/controlplane/server.h"

namespace agent::pkg::updater_agent::runnable::token {
namespace {

using platform::Context;
using platform::Result;
using platform::Status;
using platform::kube::Unstructured;
using Tokens = std::map<std::string, std::string>;

constexpr char kSecret[] = "pxq-access-secret";
const platform::kube::GroupVersionResource kSecrets{"", "v1", "secrets"};

class TestConn : public extension_framework::pkg::pelagon::GrpcClientConn {
 public:
  explicit TestConn(std::shared_ptr<grpc::Channel> ch) : ch_(std::move(ch)) {}
  Status Close() override { return Status(); }
  std::shared_ptr<grpc::Channel> Channel() const override { return ch_; }

 private:
  std::shared_ptr<grpc::Channel> ch_;
};

// Fails the updates whose 1-based numbers are in `fail`, as a conflict when
// `conflict` is set.
class FaultyClient : public SecretClient {
 public:
  explicit FaultyClient(std::shared_ptr<SecretClient> c) : c_(std::move(c)) {}
  Result<Unstructured> Get(const Context& ctx, const std::string& ns,
                           const std::string& name) override {
    return c_->Get(ctx, ns, name);
  }
  Result<Unstructured> Update(const Context& ctx, const Unstructured& s) override {
    ++updates;
    if (before_update) before_update(updates);
    if (fail.count(updates)) {
      if (conflict) return platform::kube::NewAPIError(409, "Conflict", "injected conflict");
      return Status::Error("injected update failure");
    }
    return c_->Update(ctx, s);
  }
  std::set<int> fail;
  bool conflict = false;
  int updates = 0;
  // Runs before the n-th update is forwarded.
  std::function<void(int n)> before_update;

 private:
  std::shared_ptr<SecretClient> c_;
};

std::string Record(const std::string& token) {
  return platform::kube::Base64Encode(nlohmann::json{{"access_token", token}}.dump());
}

class TokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pki = test::controlplane::GenerateTestPki();
    ASSERT_TRUE(pki.ok()) << pki.status().message();
    pki_ = std::make_unique<test::controlplane::TestPki>(*pki);
  }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    auto cluster = test::cluster::TestCluster::Get();
    ASSERT_TRUE(cluster.ok()) << cluster.status().message();
    cluster_ = *cluster;
    auto ns = cluster_->CreateNamespace("token-");
    ASSERT_TRUE(ns.ok()) << ns.status().message();
    ns_ = *ns;
    auto cfg = platform::kube::LoadKubeconfigFile(cluster_->admin_kubeconfig_path());
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    // The passes read and write in quick succession; the client-side limit
    // would only slow the tests down.
    cfg->qps = -1;
    auto client = platform::kube::NewClient(*cfg);
    ASSERT_TRUE(client.ok());
    kube_ = *client;

    server_ = std::make_unique<test::controlplane::ControlPlaneServer>(
        test::controlplane::ServerOptions{pki_->ServerChainPem(), pki_->leaf.key_pem, "", 0});
    ASSERT_TRUE(server_->Start().ok());
    server_->SetStrictTokens(true);
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pki_->root.cert_pem;
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("controlplane.test");
    conn_ = std::make_shared<TestConn>(
        grpc::CreateCustomChannel(server_->address(), grpc::SslCredentials(ssl), args));
    ctx_ = log_::NewContext(
        Context::Background(),
        platform::log_::Logger(out_, platform::log_::Level::kDebug, platform::log_::Format::kText));
  }

  std::shared_ptr<RefreshHandler> Handler(std::shared_ptr<SecretClient> client = nullptr) {
    if (!client) client = NewSecretClient(kube_);
    return std::make_shared<RefreshHandler>(Context::Background(), client,
                                            AccessSecretRef{ns_, kSecret, std::chrono::seconds(10)},
                                            PXQCommunicator(NewGRPCClientProvider(conn_)));
  }

  // Creates the access secret with the token records of `tokens` (raw
  // record text under keys starting with "raw:") and the key "other".
  void CreateSecret(const Tokens& tokens, bool with_data = true) {
    Unstructured s;
    s.SetAPIVersion("v1");
    s.SetKind("Secret");
    ASSERT_TRUE(s.SetName(kSecret).ok());
    if (with_data) {
      s.content()["data"]["other"] = platform::kube::Base64Encode("keep me");
      for (const auto& [k, v] : tokens) {
        if (k.rfind("raw:", 0) == 0) {
          s.content()["data"][k.substr(4)] =
              platform::kube::Base64Encode(platform::kube::Base64Encode(v));
        } else {
          s.content()["data"][k] = platform::kube::Base64Encode(Record(v));
        }
      }
    }
    ASSERT_TRUE(kube_->Create(Context::Background(), kSecrets, ns_, s).ok());
  }

  Unstructured Read() {
    auto s = kube_->Get(Context::Background(), kSecrets, ns_, kSecret);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : Unstructured();
  }

  // The tokens of both token keys (absent keys left out).
  Tokens Stored() {
    Tokens out;
    Unstructured s = Read();
    for (const char* key : {kAccessTokenInfoKey, kNewAccessTokenInfoKey}) {
      if (auto t = GetAccessTokenInfo(s, key); t.ok()) out[key] = *t;
    }
    return out;
  }

  bool OtherKept() {
    auto v = Read().NestedString({"data", "other"});
    return v && *v == platform::kube::Base64Encode("keep me");
  }

  std::string Logs() const {
    std::string all;
    for (const auto& r : out_->records()) all += r;
    return all;
  }

  bool LoggedSecret() const {
    for (const auto& r : out_->records()) {
      if (r.find("seed-") != std::string::npos || r.find("Bearer") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  static std::unique_ptr<test::controlplane::TestPki> pki_;
  test::cluster::TestCluster* cluster_ = nullptr;
  std::string ns_;
  std::shared_ptr<platform::kube::Client> kube_;
  std::unique_ptr<test::controlplane::ControlPlaneServer> server_;
  std::shared_ptr<TestConn> conn_;
  std::shared_ptr<platform::log_::testing::CaptureOutput> out_ =
      std::make_shared<platform::log_::testing::CaptureOutput>();
  Context ctx_ = Context::Background();
};

std::unique_ptr<test::controlplane::TestPki> TokenTest::pki_;

// The rotation states: what the secret holds, which of its tokens the
// control plane still accepts, and how the pass ends.
TEST_F(TokenTest, StateTable) {
  const std::string cur = kAccessTokenInfoKey;
  const std::string staged = kNewAccessTokenInfoKey;
  struct Case {
    const char* name;
    Tokens before;
    std::vector<std::string> live;
    bool with_data;
    // Empty: success, the current key holding the token just issued.
    std::string error;
  };
  const Case cases[] = {
      {"current works", {{cur, "seed-A"}}, {"seed-A"}, true, ""},
      {"stale staged token", {{cur, "seed-A"}, {staged, "seed-B"}}, {"seed-A", "seed-B"}, true, ""},
      {"fallback to staged", {{cur, "seed-A"}, {staged, "seed-B"}}, {"seed-B"}, true, ""},
      {"only staged", {{staged, "seed-B"}}, {"seed-B"}, true, ""},
      {"null current record", {{"raw:" + cur, "null"}, {staged, "seed-B"}}, {"seed-B"}, true, ""},
      {"current fails, no staged",
       {{cur, "seed-A"}},
       {},
       true,
       "error refreshing agent token with new_access_token_info key, error getting access "
       "token, access secret doesn't have new_access_token_info key"},
      {"both fail",
       {{cur, "seed-A"}, {staged, "seed-B"}},
       {},
       true,
       "error refreshing agent token with new_access_token_info key, rpc error: code = "
       "Unauthenticated desc = refresh agent token from backend: token is not live"},
      {"no data",
       {},
       {"seed-A"},
       false,
       "error refreshing agent token with new_access_token_info key, error getting access "
       "token, empty data in access secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto& t : c.live) server_->AddLiveToken(t);
    CreateSecret(c.before, c.with_data);
    const std::string rv = Read().GetResourceVersion();
    Status err = Handler()->Handle(ctx_);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(Read().GetResourceVersion(), rv) << "nothing may be written";
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    const std::string issued = server_->IssuedTokens().back();
    EXPECT_EQ(Stored(), (Tokens{{cur, issued}}));
    EXPECT_TRUE(server_->IsLiveToken(issued));
    EXPECT_TRUE(OtherKept());
  }
  EXPECT_FALSE(LoggedSecret());
}

// A failed write of the current key leaves the new token staged; the
// control plane has retired the old one, and the next pass gets in with the
// staged token. A failed removal of the staged key is only a warning.
TEST_F(TokenTest, FailedWritesNeverLockOut) {
  server_->AddLiveToken("seed-A");
  CreateSecret({{kAccessTokenInfoKey, "seed-A"}});
  auto faulty = std::make_shared<FaultyClient>(NewSecretClient(kube_));
  faulty->fail = {2};  // stage, *current*, remove staged
  Status err = Handler(faulty)->Handle(ctx_);
  EXPECT_EQ(err.message(),
            "error updating agent token with new refreshed token using access_token_info key, "
            "error updating agent token in access_token_info key, error updating access secret, "
            "injected update failure");
  EXPECT_EQ(Stored(),
            (Tokens{{kAccessTokenInfoKey, "seed-A"}, {kNewAccessTokenInfoKey, "token-1"}}));

  ASSERT_TRUE(Handler()->Handle(ctx_).ok());
  EXPECT_EQ(Stored(), (Tokens{{kAccessTokenInfoKey, "token-2"}}));

  faulty->updates = 0;
  faulty->fail = {3};
  ASSERT_TRUE(Handler(faulty)->Handle(ctx_).ok());
  EXPECT_EQ(Stored(),
            (Tokens{{kAccessTokenInfoKey, "token-3"}, {kNewAccessTokenInfoKey, "token-3"}}));
  ASSERT_TRUE(Handler()->Handle(ctx_).ok());
  EXPECT_EQ(Stored(), (Tokens{{kAccessTokenInfoKey, "token-4"}}));
  EXPECT_TRUE(server_->IsLiveToken("token-4"));
  EXPECT_TRUE(OtherKept());
}

// An operator replaces the access secret after a write of a new token
// failed and before the agent tries it again (or while it does): the kept
// token is dropped, never written over the operator's, and the rotation
// goes on from what the secret holds. A secret put back as it was still
// takes the kept token.
TEST_F(TokenTest, AKeptTokenNeverOverwritesANewerOne) {
  const std::string cur = kAccessTokenInfoKey;
  struct Case {
    const char* name;
    Tokens replacement;
    bool live;         // the control plane takes the replacement's token
    bool during;       // replaced between the retry's read and its write
    std::string want;  // the current token after the retry
  };
  const Case cases[] = {
      {"replaced, its token live", {{cur, "seed-O"}}, true, false, "token-2"},
      {"replaced, its token refused", {{cur, "seed-O"}}, false, false, "seed-O"},
      {"replaced during the retry's write", {{cur, "seed-O"}}, true, true, "token-2"},
      {"put back as it was", {{cur, "seed-A"}}, false, false, "token-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    server_->AddLiveToken("seed-A");
    CreateSecret({{cur, "seed-A"}});
    auto faulty = std::make_shared<FaultyClient>(NewSecretClient(kube_));
    faulty->fail = {2};  // stage, *current*
    auto handler = Handler(faulty);
    ASSERT_FALSE(handler->Handle(ctx_).ok());
    ASSERT_EQ(Stored(), (Tokens{{cur, "seed-A"}, {kNewAccessTokenInfoKey, "token-1"}}));
    auto replace = [&] {
      ASSERT_TRUE(kube_->Delete(Context::Background(), kSecrets, ns_, kSecret, {}).ok());
      if (c.live) server_->AddLiveToken("seed-O");
      CreateSecret(c.replacement);
    };
    if (c.during) {
      faulty->before_update = [&](int n) {
        if (n == 3) replace();
      };
    } else {
      replace();
    }
    Status err = handler->Handle(ctx_);
    EXPECT_EQ(err.ok(), c.want != "seed-O") << err.message();
    EXPECT_EQ(Stored(), (Tokens{{cur, c.want}})) << Logs();
    if (c.live) {
      EXPECT_FALSE(server_->IsLiveToken("seed-O")) << "rotated from the new token";
    }
    EXPECT_TRUE(OtherKept());
  }
  EXPECT_FALSE(LoggedSecret());
}

// Any one write of a rotation failing (a conflict on every attempt, or any
// other error) never loses the only live token, though the strict control
// plane retires each token it is asked with: the agent keeps the new token
// until it is stored, and after the writes go through again the secret
// holds a live current token, also for an agent that starts afresh.
TEST_F(TokenTest, NoSingleFailedWriteLocksOut) {
  const std::string cur = kAccessTokenInfoKey;
  const std::string staged = kNewAccessTokenInfoKey;
  for (bool fallback : {false, true}) {
    // Writes: stage the new token, make it current, remove the staged key.
    for (int write = 1; write <= 3; ++write) {
      for (bool conflict : {false, true}) {
        SCOPED_TRACE(std::string(fallback ? "fallback" : "current") + " path, write " +
                     std::to_string(write) + (conflict ? ", conflicts" : ", fails"));
        SetUp();
        if (fallback) {
          server_->AddLiveToken("seed-B");
          CreateSecret({{cur, "seed-A"}, {staged, "seed-B"}});
        } else {
          server_->AddLiveToken("seed-A");
          CreateSecret({{cur, "seed-A"}});
        }
        auto faulty = std::make_shared<FaultyClient>(NewSecretClient(kube_));
        faulty->conflict = conflict;
        const int attempts = conflict ? RefreshHandler::kConflictTries : 1;
        for (int i = 0; i < attempts; ++i) faulty->fail.insert(write + i);
        auto handler = Handler(faulty);
        Status err = handler->Handle(ctx_);
        // Only the removal of the staged key may fail quietly.
        EXPECT_EQ(err.ok(), write == 3) << err.message();
        EXPECT_EQ(server_->IssuedTokens().size(), 1u);

        faulty->fail.clear();
        ASSERT_TRUE(handler->Handle(ctx_).ok()) << Logs();
        Tokens stored = Stored();
        ASSERT_EQ(stored.count(cur), 1u);
        EXPECT_TRUE(server_->IsLiveToken(stored[cur]));
        EXPECT_EQ(stored.count(staged), 0u);
        ASSERT_TRUE(Handler()->Handle(ctx_).ok()) << Logs();
        EXPECT_EQ(Stored(), (Tokens{{cur, server_->IssuedTokens().back()}}));
        EXPECT_TRUE(OtherKept());
      }
    }
  }
  EXPECT_FALSE(LoggedSecret());
}

// Another writer of the same secret makes the token writes conflict; each
// conflict is re-read and re-applied, so no issued token is dropped and the
// other writer's key is kept. The other writer lands between our read and
// the first attempt of every write, so every write conflicts once.
TEST_F(TokenTest, ConcurrentWriterOfAnotherKey) {
  server_->AddLiveToken("seed-A");
  CreateSecret({{kAccessTokenInfoKey, "seed-A"}});
  int writes = 0;
  auto meddling = std::make_shared<FaultyClient>(NewSecretClient(kube_));
  meddling->before_update = [&](int n) {
    if (n % 2 == 0) return;
    auto s = kube_->Get(Context::Background(), kSecrets, ns_, kSecret);
    ASSERT_TRUE(s.ok());
    s->content()["data"]["other"] = platform::kube::Base64Encode("keep me");
    s->content()["data"]["counter"] = platform::kube::Base64Encode(std::to_string(writes));
    ASSERT_TRUE(kube_->Update(Context::Background(), kSecrets, ns_, *s).ok());
    ++writes;
  };
  for (int i = 1; i <= 3; ++i) {
    Status err = Handler(meddling)->Handle(ctx_);
    ASSERT_TRUE(err.ok()) << "pass " << i << ": " << err.message();
    const std::string latest = server_->IssuedTokens().back();
    EXPECT_EQ(Stored(), (Tokens{{kAccessTokenInfoKey, latest}})) << "pass " << i << Logs();
    EXPECT_TRUE(server_->IsLiveToken(latest));
  }
  // Three writes a pass (stage, current, remove staged), each tried twice.
  EXPECT_EQ(meddling->updates, 18);
  EXPECT_EQ(writes, 9);
  EXPECT_TRUE(OtherKept());
}

// A second rotation (another handler of the process) that starts while the
// first is between making its token current and removing the staged copy
// waits for it: had it read the secret there, it would rotate the token the
// first just stored, take the staged copy's removal for a newer token and
// drop its own, leaving only a retired token in the secret.
TEST_F(TokenTest, RotationsOfTheProcessRunOneAtATime) {
  server_->AddLiveToken("seed-A");
  CreateSecret({{kAccessTokenInfoKey, "seed-A"}});
  std::atomic<bool> first_done{false};
  auto second_client = std::make_shared<FaultyClient>(NewSecretClient(kube_));
  second_client->before_update = [&](int n) {
    if (n != 1) return;
    platform::testing::Eventually([&] { return first_done.load(); }, std::chrono::seconds(5));
  };
  auto second = Handler(second_client);
  Status second_err = Status::Error("not run");
  std::thread second_run;
  auto first_client = std::make_shared<FaultyClient>(NewSecretClient(kube_));
  first_client->before_update = [&](int n) {
    if (n != 3) return;  // stage, current, *remove staged*
    second_run = std::thread([&] { second_err = second->Handle(ctx_); });
    // Until the second rotation has its token, or a second has passed.
    platform::testing::Eventually([&] { return server_->IssuedTokens().size() >= 2; },
                                  std::chrono::seconds(1));
  };
  Status first_err = Handler(first_client)->Handle(ctx_);
  first_done = true;
  ASSERT_TRUE(second_run.joinable());
  second_run.join();
  ASSERT_TRUE(first_err.ok()) << first_err.message();
  ASSERT_TRUE(second_err.ok()) << second_err.message() << Logs();
  ASSERT_EQ(server_->IssuedTokens().size(), 2u);
  EXPECT_EQ(Stored(), (Tokens{{kAccessTokenInfoKey, server_->IssuedTokens().back()}}));
  EXPECT_TRUE(server_->IsLiveToken(server_->IssuedTokens().back()));
  ASSERT_TRUE(Handler()->Handle(ctx_).ok()) << "the stored token still gets in" << Logs();
  EXPECT_TRUE(OtherKept());
}

// Access to the secrets of its own namespace is all a pass needs.
TEST_F(TokenTest, NamespaceOnlyAccess) {
  server_->AddLiveToken("seed-A");
  CreateSecret({{kAccessTokenInfoKey, "seed-A"}});
  auto user = cluster_->MintUser("token-agent-" + ns_);
  ASSERT_TRUE(user.ok()) << user.status().message();
  auto role = Unstructured::FromJSON(R"({"apiVersion":"rbac.authorization.k8s.io/v1",
      "kind":"Role","metadata":{"name":"secrets"},
      "rules":[{"apiGroups":[""],"resources":["secrets"],"verbs":["get","update"]}]})");
  ASSERT_TRUE(role.ok());
  ASSERT_TRUE(
      kube_->Create(Context::Background(), {"rbac.authorization.k8s.io", "v1", "roles"}, ns_, *role)
          .ok());
  auto binding = Unstructured::FromJSON(R"({"apiVersion":"rbac.authorization.k8s.io/v1",
      "kind":"RoleBinding","metadata":{"name":"secrets"},
      "roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"secrets"},
      "subjects":[{"kind":"User","name":")" +
                                        user->name + R"("}]})");
  ASSERT_TRUE(binding.ok());
  ASSERT_TRUE(kube_
                  ->Create(Context::Background(),
                           {"rbac.authorization.k8s.io", "v1", "rolebindings"}, ns_, *binding)
                  .ok());
  auto cfg = platform::kube::LoadKubeconfigFile(user->kubeconfig_path);
  ASSERT_TRUE(cfg.ok());
  auto client = platform::kube::NewClient(*cfg);
  ASSERT_TRUE(client.ok());
  Status err = Status::Error("not run");
  // RBAC grants reach the authorizer shortly after they are stored.
  platform::testing::Eventually(
      [&] {
        err = Handler(NewSecretClient(*client))->Handle(ctx_);
        return err.ok();
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Stored(), (Tokens{{kAccessTokenInfoKey, server_->IssuedTokens().back()}}));
}

}  // namespace
}  // namespace agent::pkg::updater_agent::runnable::token
