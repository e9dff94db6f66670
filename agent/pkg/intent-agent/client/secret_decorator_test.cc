/*
 * Runs one SecretContextDecorator against a fake reader whose contents change between two calls.
 * The first call fails because the reader holds no secret; the second succeeds once the secret is
 * there and must yield exactly one bearer header in the outgoing metadata.
 */
#include "agent/pkg/intent-agent/client/secret_decorator.h"

#include <gtest/gtest.h>

#include "extension-framework/pkg/pelagon/testing/fake_reader.h"
#include "platform/rpc/metadata.h"

namespace agent::pkg::intent_agent::client {
namespace {

using extension_framework::pkg::pelagon::testing::FakeReader;

TEST(SecretContextDecoratorTest, EachCallReadsTheTokenAnew) {
  auto reader = std::make_shared<FakeReader>();
  auto auth = extension_framework::pkg::auth::NewAuthContext({"", "pxq-access-secret", "ns"},
                                                             platform::log_::Logger());
  SecretContextDecorator d(reader, auth);
  EXPECT_FALSE(d.Decorate(platform::Context::Background()).ok());  // no secret yet
  // Set only after `d` was built and has failed once, so the success below needs a fresh read.
  reader->SetSecret("ns", "pxq-access-secret",
                    {{}, {{"access_token_info", "eyStU9Miy3LhwG7zZK9qDoHbgjHbkM=="}}});
  auto ctx = d.Decorate(platform::Context::Background());
  ASSERT_TRUE(ctx.ok()) << ctx.status().message();
  EXPECT_EQ(platform::rpc::OutgoingMetadata(*ctx),
            (platform::rpc::Metadata{{"authorization", "Bearer one"}}));
}

}  // namespace
}  // namespace agent::pkg::intent_agent::client
