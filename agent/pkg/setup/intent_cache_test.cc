// The manager's cache function end to end: intents from the local control
// plane through the delegating cache.
#include "agent/pkg/setup/intent_cache.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/pkg/intent-agent/adapter/intent.h"
#include "agent/pkg/intent-agent/cache/delegating_cache.h"
#include "agent/pkg/intent-agent/common/intent_types.h"
#include "platform/context/testing/eventually.h"
#include "platform/kube/errors.h"
#include "platform/kube/testing/fake_client.h"
#include "platform/log/testing/kv_capture.h"
#include "platform/manager/source.h"
#include "platform/rpc/metadata.h"
#include "test/controlplane/certs.h"
#include "test/controlplane/server.h"

namespace agent::pkg::setup {
namespace {

using namespace std::chrono_literals;

// Takes the place of the decorator backed by the access secret: a fixed token on each call, so the
// tests need no secret reader.
class Bearer : public intent_agent::client::ContextDecorator {
 public:
  platform::Result<platform::Context> Decorate(const platform::Context& ctx) override {
    return platform::rpc::WithOutgoingMetadata(ctx, {{"Authorization", "Bearer t"}});
  }
};

using platform::testing::Eventually;

// Sets only the name and the type; a test that routes by type overwrites "Namespace" afterwards.
qalm::agent::v1alpha1::intent::Intent NamespaceIntent(const std::string& name) {
  qalm::agent::v1alpha1::intent::Intent in;
  in.mutable_full_name()->set_name(name);
  in.mutable_full_name()->set_intent_type("Namespace");
  return in;
}

// An intent client of `server`, trusting the root of `pki`.
std::shared_ptr<intent_agent::client::IntentClient> IntentClientOf(
    const test::controlplane::ControlPlaneServer& server, const test::controlplane::TestPki& pki) {
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = pki.root.cert_pem;
  grpc::ChannelArguments args;
  // The channel dials a local address, but the certificate is checked against this name, so it has
  // to match a name the test certificate carries.
  args.SetSslTargetNameOverride("controlplane.test");
  auto conn = grpc::CreateCustomChannel(server.address(), grpc::SslCredentials(ssl), args);
  return NewIntentClient("rid", conn, std::make_shared<Bearer>());
}

// A local control plane, started for each test.
class IntentCacheFuncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = test::controlplane::GenerateTestPki();
    ASSERT_TRUE(pki.ok());
    pki_ = *pki;
    server_ = std::make_unique<test::controlplane::ControlPlaneServer>(
        test::controlplane::ServerOptions{pki_->ServerChainPem(), pki_->leaf.key_pem, "", 0});
    ASSERT_TRUE(server_->Start().ok());
  }

  // Empty until SetUp fills it. Kept after the server has started, because each client needs the
  // root that belongs to this server's certificate.
  std::optional<test::controlplane::TestPki> pki_;
  std::unique_ptr<test::controlplane::ControlPlaneServer> server_;
};

TEST_F(IntentCacheFuncTest, DelegatingCacheServesIntentsFromTheControlPlane) {
  qalm::agent::v1alpha1::intent::Intent in;
  in.mutable_full_name()->set_name("a1");
  in.mutable_full_name()->set_intent_type("Namespace");
  // Stored before the cache starts, so the first listing already holds it.
  server_->PutIntent(in);

  auto client = IntentClientOf(*server_, *pki_);

  auto scheme = std::make_shared<platform::manager::Scheme>();
  // The delegating cache gets this scheme through the options below, so the intent kind is
  // registered first.
  ASSERT_TRUE(AddIntentAdapterToScheme(*scheme).ok());
  auto sink = std::make_shared<platform::log_::testing::KVCapture>();
  platform::log_::KVLogger logger = sink->logger();
  // The intent informer cache is built right here; the ordinary cache follows only when `make` is
  // called.
  auto make = NewInformerCacheFunc(platform::log_::KVLogger(), NewIntentClientMap(client));
  platform::manager::CacheOptions opts;
  opts.scheme = scheme;
  opts.logger = logger;
  auto made = make({}, opts);
  ASSERT_TRUE(made.ok()) << made.status().message();
  // The function's type promises no more than a manager cache. The cast shows which cache was
  // really built and opens the way to its inner intent cache.
  auto delegating = std::dynamic_pointer_cast<intent_agent::cache::DelegatingCache>(*made);
  ASSERT_NE(delegating, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<platform::manager::RemovableCache>(*made), nullptr);

  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Start blocks until its context ends, so it needs a thread of its own. `ctx = ctx` makes a
  // named copy, since a structured binding could not be captured directly before C++20.
  std::thread runner([&, ctx = ctx] { EXPECT_TRUE((*made)->Start(ctx).ok()); });
  EXPECT_TRUE(Eventually([&] { return delegating->intercept_cache()->Started(); }));
  intent_agent::adapter::Intent got;
  // Intents are looked up by name alone, so the namespace half of the key stays empty. This Get is
  // not retried: it has to work as soon as the cache reports that it has started, even if the
  // listing is still on its way.
  platform::Status s = (*made)->Get(platform::Context::Background(), {"", "a1"}, &got);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(got.GetName(), "a1");
  EXPECT_TRUE((*made)->WaitForCacheSync(platform::Context::Background()));
  // Cancel before join, or the join would wait for a Start that has no reason to return.
  cancel();
  runner.join();
}

// A withdrawal that the control plane sends while the first listing is still
// on its way must not be undone by that older listing.
TEST_F(IntentCacheFuncTest, AnIntentDeletedDuringASlowFirstListingIsNotCached) {
  server_->PutIntent(NamespaceIntent("withdrawn"));
  server_->PutIntent(NamespaceIntent("kept"));
  // Set before the cache starts, otherwise the first listing could slip through before the
  // deletion is sent.
  server_->HoldEnumerate(true);

  auto scheme = std::make_shared<platform::manager::Scheme>();
  ASSERT_TRUE(AddIntentAdapterToScheme(*scheme).ok());
  platform::manager::CacheOptions opts;
  opts.scheme = scheme;
  opts.logger = platform::log_::KVLogger();
  auto made = NewInformerCacheFunc(platform::log_::KVLogger(),
                                   NewIntentClientMap(IntentClientOf(*server_, *pki_)))({}, opts);
  ASSERT_TRUE(made.ok()) << made.status().message();
  auto delegating = std::dynamic_pointer_cast<intent_agent::cache::DelegatingCache>(*made);
  ASSERT_NE(delegating, nullptr);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread runner([&, ctx = ctx] { EXPECT_TRUE((*made)->Start(ctx).ok()); });
  // Lets the held listing go before the cancel and the join, so no call is left waiting at the
  // server while the runner winds down. The early exit below needs this too, as FAIL returns from
  // the test and an unjoined thread would terminate the process.
  auto stop = [&, cancel = cancel] {
    server_->HoldEnumerate(false);
    cancel();
    runner.join();
  };
  EXPECT_TRUE(Eventually([&] { return delegating->intercept_cache()->Started(); }));
  // This call must return without waiting for the first listing, because the listing is held until
  // this same thread releases it further down.
  auto informer =
      delegating->intercept_cache()->GetInformerNonBlocking(intent_agent::adapter::kIntentGvk);
  ASSERT_TRUE(informer.ok()) << informer.status().message();

  // The listing holds both intents; then "withdrawn" is deleted and the
  // informer has queued the deletion before the listing arrives.
  if (!server_->WaitForHeldEnumerates(1, 10s)) {
    stop();
    FAIL() << "no enumerate call";
  }
  server_->DeleteIntent("withdrawn");
  // The count of queued deletions is the signal that the deletion has overtaken the listing.
  // Releasing the listing any earlier could let it arrive first, and the test would then check
  // only the ordinary order.
  auto& deleted = (*informer)->metrics()->Enqueued((*informer)->kind(), "Deleted");
  EXPECT_TRUE(Eventually([&] { return deleted.Value() >= 1; }));
  server_->HoldEnumerate(false);
  EXPECT_TRUE(Eventually([&] { return (*informer)->HasSynced(); }));

  // The listing is stored first, the deletion right after it (the next
  // relist is 15 minutes away, so without it the intent would stay).
  intent_agent::adapter::Intent got;
  // Declared outside the lambda so that the failure message can show the status of the last
  // attempt.
  platform::Status s;
  // Polls because HasSynced can turn true after the listing is stored but before the queued
  // deletion is applied; in between, "withdrawn" can still be read.
  EXPECT_TRUE(Eventually([&] {
    s = (*made)->Get(platform::Context::Background(), {"", "withdrawn"}, &got);
    return platform::kube::IsNotFound(s);
  })) << s.message();
  EXPECT_TRUE((*made)->Get(platform::Context::Background(), {"", "kept"}, &got).ok());
  // Looks at the store itself: two intents listed, one deleted, one key left.
  EXPECT_EQ((*informer)->GetStore()->ListKeys().size(), 1u);
  stop();
}

// Names seen by a reconciler or handler, safe across threads.
class Seen {
 public:
  // Names go into a set, so repeated reconciles of one intent count once and Size gives the number
  // of distinct names.
  void Add(const std::string& name) {
    std::lock_guard l(mu_);
    names_.insert(name);
  }
  bool Has(const std::string& name) {
    std::lock_guard l(mu_);
    return names_.count(name) > 0;
  }
  size_t Size() {
    std::lock_guard l(mu_);
    return names_.size();
  }

 private:
  std::mutex mu_;
  std::set<std::string> names_;
};

// A manager over a fake API server whose cache serves the intents of
// `client`, as start-up builds it.
platform::Result<std::unique_ptr<platform::manager::Manager>> ManagerOver(
    std::shared_ptr<intent_agent::client::IntentClient> client) {
  platform::manager::ManagerOptions opts;
  opts.scheme = std::make_shared<platform::manager::Scheme>();
  if (auto s = AddIntentAdapterToScheme(*opts.scheme); !s.ok()) return s;
  opts.client = std::make_shared<platform::kube::testing::FakeClient>();
  opts.metrics_bind_address = "0";
  opts.logger = platform::log_::KVLogger();
  // Ignores the client and gives out an empty static mapper, so building the manager needs no
  // kinds from the fake API server.
  opts.mapper_provider = [](std::shared_ptr<platform::kube::Client>)
      -> platform::Result<std::shared_ptr<platform::kube::RESTMapper>> {
    return std::shared_ptr<platform::kube::RESTMapper>(
        std::make_shared<platform::kube::StaticRESTMapper>());
  };
  // Intents come from `client`, while everything else comes through the manager's own
  // configuration; the two sources meet only in the delegating cache.
  opts.new_cache = NewInformerCacheFunc(platform::log_::KVLogger(), NewIntentClientMap(client));
  return platform::manager::Manager::New({}, opts);
}

TEST_F(IntentCacheFuncTest, ControllersWatchIntentsThroughTheManager) {
  // One intent exists before the start and another is put later, so both the first listing and the
  // live watch have to reach the reconciler.
  server_->PutIntent(NamespaceIntent("before-start"));

  auto client = IntentClientOf(*server_, *pki_);
  auto mgr = ManagerOver(client);
  ASSERT_TRUE(mgr.ok()) << mgr.status().message();

  // The reconciler holds this by reference, so the runner must be joined before it goes out of
  // scope.
  Seen reconciled;
  auto ctrl = (*mgr)->NewController(
      "intents", platform::manager::ReconcilerFunc(
                     [&](const platform::Context&, const platform::manager::Request& req)
                         -> platform::Result<platform::manager::ReconcileResult> {
                       reconciled.Add(req.name);
                       return platform::manager::ReconcileResult{};
                     }));
  ASSERT_TRUE(ctrl.ok()) << ctrl.status().message();
  // Each event becomes a request for the object itself, which is why the reconciler can record the
  // intent's own name from the request.
  ASSERT_TRUE(
      (*ctrl)
          ->Watch(platform::manager::Kind((*mgr)->GetCache(), intent_agent::adapter::kIntentGvk,
                                          platform::manager::EnqueueRequestForObject()))
          .ok());

  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // Written by the runner thread and read only after the join, so it needs no lock.
  platform::Status run_result;
  std::thread runner([&, ctx = ctx] { run_result = (*mgr)->Start(ctx); });
  EXPECT_TRUE(Eventually([&] { return reconciled.Has("before-start"); }));
  server_->PutIntent(NamespaceIntent("while-running"));
  EXPECT_TRUE(Eventually([&] { return reconciled.Has("while-running"); }));

  // A handler added once the informer has synced hears the stored intents
  // first, then the live ones, until it is removed.
  auto inf = (*mgr)->GetCache()->GetInformer(ctx, intent_agent::adapter::kIntentGvk);
  ASSERT_TRUE(inf.ok()) << inf.status().message();
  ASSERT_TRUE((*inf)->WaitForSync(ctx));
  // Both names have been reconciled above, so both intents are already in the store and no polling
  // is needed.
  EXPECT_EQ((*inf)->ListObjects().size(), 2u);
  Seen late;
  platform::kube::ResourceEventHandlerFuncs h;
  h.on_add = [&](const platform::manager::SharedObject& o) { late.Add(o->GetName()); };
  // The id is what removes the handler again further down; the handler captures `late` by
  // reference.
  uint64_t id = (*inf)->AddEventHandler(h);
  EXPECT_TRUE(Eventually([&] { return late.Has("before-start") && late.Has("while-running"); }));
  server_->PutIntent(NamespaceIntent("after-sync"));
  EXPECT_TRUE(Eventually([&] { return late.Has("after-sync"); }));
  EXPECT_TRUE(Eventually([&] { return reconciled.Has("after-sync"); }));
  (*inf)->RemoveEventHandler(id);
  server_->PutIntent(NamespaceIntent("after-removal"));
  // The reconciler serves as the clock here: once it has seen "after-removal", the informer has
  // taken in that event, and the handler's count can be checked.
  EXPECT_TRUE(Eventually([&] { return reconciled.Has("after-removal"); }));
  // The three names are "before-start", "while-running" and "after-sync"; a fourth would be the
  // intent put after the removal.
  EXPECT_EQ(late.Size(), 3u) << "a removed handler is not called";

  cancel();
  runner.join();
  EXPECT_TRUE(run_result.ok()) << run_result.message();
}

// The intent controllers as the table of intent types makes them: each
// intent reaches the one controller its type is routed to.
TEST_F(IntentCacheFuncTest, EachIntentReachesOnlyTheControllerOfItsType) {
  namespace common = intent_agent::common;
  const std::vector<std::string> types = {common::kManagedSecretType,
                                          common::kRemoteResourceActionType,
                                          common::kDetachConfigType, "Namespace", "managedsecret"};
  for (size_t i = 0; i < types.size(); ++i) {
    // The number ties the intent to its type: i0 has types[0], and so on up to i4 with types[4].
    qalm::agent::v1alpha1::intent::Intent in = NamespaceIntent("i" + std::to_string(i));
    in.mutable_full_name()->set_intent_type(types[i]);
    server_->PutIntent(in);
  }
  auto mgr = ManagerOver(IntentClientOf(*server_, *pki_));
  ASSERT_TRUE(mgr.ok()) << mgr.status().message();
  // Each reconcile as "controller intent".
  Seen reconciled;
  // The general controller and one for each route in the table all run together, so an intent sent
  // the wrong way has a controller in which to show up.
  std::vector<std::string> controllers = {common::kIntentControllerName};
  for (const auto& route : common::kOwnControllers) controllers.emplace_back(route.controller);
  for (const std::string& name : controllers) {
    // The lambda copies `name` because it runs long after this loop step, but refers to the shared
    // `reconciled`.
    auto c = common::NewIntentController(
        **mgr, name,
        platform::manager::ReconcilerFunc(
            [&reconciled, name](const platform::Context&, const platform::manager::Request& req)
                -> platform::Result<platform::manager::ReconcileResult> {
              // With the controller's name in the entry, an intent that reaches two controllers
              // leaves two entries instead of merging into one.
              reconciled.Add(name + " " + req.name);
              return platform::manager::ReconcileResult{};
            }));
    ASSERT_TRUE(c.ok()) << c.status().message();
  }

  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  platform::Status run_result;
  std::thread runner([&, ctx = ctx] { run_result = (*mgr)->Start(ctx); });
  // The expected entry is built from the routing function itself: for types[2] it is the
  // controller that ControllerOf returns, a space and "i2".
  EXPECT_TRUE(Eventually([&] {
    for (size_t i = 0; i < types.size(); ++i) {
      if (!reconciled.Has(std::string(common::ControllerOf(types[i])) + " i" + std::to_string(i))) {
        return false;
      }
    }
    return true;
  }));
  // The wait above shows that each right controller was reached; this shows that no other was.
  // Five intents make five entries, and a sixth within half a second would be a stray one. The
  // size has to hold for the whole time, since a single look could come too early.
  EXPECT_TRUE(
      platform::testing::Consistently([&] { return reconciled.Size() == types.size(); }, 500ms))
      << "an intent reached a second controller";
  cancel();
  runner.join();
  EXPECT_TRUE(run_result.ok()) << run_result.message();
}

}  // namespace
}  // namespace agent::pkg::setup

namespace agent::pkg::setup {
namespace {

namespace efc = extension_framework::pkg;

// Can be obtained without error but fails on each dial, which sets a failed dial apart from a
// failure to get the context at all.
class FailingPelagon : public efc::pelagon::PelagonContext {
 public:
  void Close() override {}
  void Exit() override {}
  platform::Result<std::shared_ptr<efc::pelagon::GrpcClientConn>> GetConnection(
      const platform::Context&) override {
    return platform::Status::Error("context deadline exceeded");
  }
  platform::Result<std::optional<std::string>> GetFeatureFlag(const platform::Context&,
                                                              efc::kubereader::KubeReader&,
                                                              const std::string&) override {
    // Success with no value inside, which is not the same as a flag whose text is empty.
    return std::optional<std::string>();
  }
  bool ShouldExit() const override { return false; }
};

class FakeClientContext : public efc::config::ClientContext {
 public:
  // Chooses the failure: while this is ok the context is handed out and its dial fails; once it
  // holds an error, getting the context fails with it.
  platform::Status pelagon_error;
  // Both cases end at the connection step, before this is asked. If the order in ClientsWithAuth
  // changed, "unused" would turn up in the message and fail the comparison.
  platform::Result<std::shared_ptr<efc::auth::AuthContext>> AuthContext() override {
    return platform::Status::Error("unused");
  }
  const efc::config::Config& GetConfig() const override { return config_; }
  const platform::log_::Logger& Log() const override { return log_; }
  platform::Result<std::shared_ptr<efc::pelagon::PelagonContext>> PelagonContext() override {
    if (!pelagon_error.ok()) return pelagon_error;
    return std::shared_ptr<efc::pelagon::PelagonContext>(std::make_shared<FailingPelagon>());
  }

 private:
  efc::config::Config config_;
  platform::log_::Logger log_;
};

TEST(ClientsWithAuthTest, DialFailureCarriesConnectingOnce) {
  FakeClientContext cc;
  // A null secret reader is enough, because the call returns before the decorator that would take
  // it is made.
  auto got = ClientsWithAuth(platform::Context::Background(), "rid", cc, nullptr,
                             platform::log_::KVLogger());
  EXPECT_EQ(got.status().message(), "connecting: context deadline exceeded");
  // PelagonContext looks at this field on each call, so the same object takes the other path the
  // second time.
  cc.pelagon_error = platform::Status::Error("bad proxy secret");
  EXPECT_EQ(ClientsWithAuth(platform::Context::Background(), "rid", cc, nullptr,
                            platform::log_::KVLogger())
                .status()
                .message(),
            "connecting: obtaining QALM control context: bad proxy secret");
}

}  // namespace
}  // namespace agent::pkg::setup
