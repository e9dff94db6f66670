// The manager's cache function end to end: intents from the local control
// plane through the delegating cache.
#include "agent/pkg/setup/intent_cache.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <thread>

#include "agent/pkg/intent-agent/adapter/intent.h"
#include "agent/pkg/intent-agent/cache/delegating_cache.h"
#include "platform/rpc/metadata.h"
#include "test/controlplane/certs.h"
#include "test/controlplane/server.h"

namespace agent::pkg::setup {
namespace {

using namespace std::chrono_literals;

class Bearer : public intent_agent::client::ContextDecorator {
 public:
  platform::Result<platform::Context> Decorate(const platform::Context& ctx) override {
    return platform::rpc::WithOutgoingMetadata(ctx, {{"Authorization", "Bearer t"}});
  }
};

TEST(IntentCacheFuncTest, DelegatingCacheServesIntentsFromTheControlPlane) {
  auto pki = test::controlplane::GenerateTestPki();
  ASSERT_TRUE(pki.ok());
  test::controlplane::ControlPlaneServer server({pki->ServerChainPem(), pki->leaf.key_pem, "", 0});
  ASSERT_TRUE(server.Start().ok());
  qalm::agent::v1alpha1::intent::Intent in;
  in.mutable_full_name()->set_name("a1");
  in.mutable_full_name()->set_intent_type("Namespace");
  server.PutIntent(in);

  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = pki->root.cert_pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("controlplane.test");
  auto conn = grpc::CreateCustomChannel(server.address(), grpc::SslCredentials(ssl), args);
  auto client = NewIntentClient("rid", conn, std::make_shared<Bearer>());

  auto scheme = std::make_shared<platform::manager::Scheme>();
  ASSERT_TRUE(AddIntentAdapterToScheme(*scheme).ok());
  auto sink = std::make_shared<platform::manager::MemoryLogSink>();
  platform::manager::Logger logger(sink);
  auto make = NewInformerCacheFunc(logger, NewIntentClientMap(client));
  platform::manager::CacheOptions opts;
  opts.scheme = scheme;
  opts.logger = logger;
  auto made = make({}, opts);
  ASSERT_TRUE(made.ok()) << made.status().message();
  auto delegating = std::dynamic_pointer_cast<intent_agent::cache::DelegatingCache>(*made);
  ASSERT_NE(delegating, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<platform::manager::RemovableCache>(*made), nullptr);

  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread runner([&, ctx = ctx] { (*made)->Start(ctx); });
  while (!delegating->intercept_cache()->Started()) std::this_thread::sleep_for(1ms);
  intent_agent::adapter::Intent got;
  platform::Status s = (*made)->Get(platform::Context::Background(), {"", "a1"}, &got);
  EXPECT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(got.GetName(), "a1");
  EXPECT_TRUE((*made)->WaitForCacheSync(platform::Context::Background()));
  cancel();
  runner.join();
}

}  // namespace
}  // namespace agent::pkg::setup
