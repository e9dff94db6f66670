/*
 * Checks that the auth context follows the secret as it changes, and that a bad secret gives an
 * exact error without showing its content. A FakeReader stands for the cluster and a LogCapture
 * receives the log, so each test sets a record, asks for a decorated context and then looks at the
 * metadata, the returned message and the captured log. The table tests put the marker
 * "secretvalue" in their inputs and search the outputs for it.
 */
#include "extension-framework/pkg/auth/auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "extension-framework/pkg/pelagon/testing/fake_reader.h"
#include "platform/kube/base64.h"
#include "platform/kube/gojson.h"
#include "platform/log/testing/log_capture.h"
#include "platform/rpc/call.h"

namespace extension_framework::pkg::auth {
namespace {

using platform::rpc::Metadata;
using platform::rpc::OutgoingMetadata;
using platform::rpc::WithOutgoingMetadata;

using pelagon::testing::FakeReader;

class AuthTest : public ::testing::Test {
 protected:
  // Takes the value as the secret stores it, the base64 text of the JSON record and not the bare
  // token. A second call replaces the first record.
  void SetToken(std::string value) {
    reader_.SetSecret("ns", "pxq-access-secret", {{}, {{kAccessTokenInfoKey, std::move(value)}}});
  }
  platform::Result<platform::Context> Decorate(const platform::Context& ctx) {
    return auth_->GetPelagonAuthContext(ctx, reader_);
  }
  FakeReader reader_;
  platform::log_::testing::LogCapture log_;
  // Uses log_ in its initializer, so it must stay declared after it: members are initialized in
  // order of declaration. The braces fill AuthConfig in its field order: cluster identifier,
  // secret name, namespace.
  std::shared_ptr<AuthContext> auth_ =
      NewAuthContext({"", "pxq-access-secret", "ns"}, log_.logger());
};

// Both calls go through the same auth_, so a token remembered from the first call would make the
// second expectation fail.
TEST_F(AuthTest, RotatedTokenIsUsedAtTheNextCall) {
  SetToken("eyStU9Miy3LhwG7zZK9qDoHbgjHbkM==");  // {"access_token":"one"}
  auto first = Decorate(platform::Context::Background());
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(OutgoingMetadata(*first), (Metadata{{"authorization", "Bearer one"}}));
  SetToken("eyFkP1Itv7AikJ6jPY7oBoN4n61oyR==");  // {"access_token":"two"}
  EXPECT_EQ(OutgoingMetadata(*Decorate(platform::Context::Background())),
            (Metadata{{"authorization", "Bearer two"}}));
}

// The earlier pair x-a must be gone from the result. The empty token also pins down that such a
// record is accepted and leaves "Bearer " with its trailing space.
TEST_F(AuthTest, ReplacesEarlierMetadata) {
  SetToken("eyKdW0Nse0UjkS6yIA0rGmIdvH==");  // {"access_token":""}
  platform::Context ctx = WithOutgoingMetadata(platform::Context::Background(), {{"x-a", "b"}});
  auto got = Decorate(ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(OutgoingMetadata(*got), (Metadata{{"authorization", "Bearer "}}));
}

TEST_F(AuthTest, FailuresNeverEchoTheSecret) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nullopt: key missing
    // The whole message, prefix and cause. In the bad base64 case byte 4 is the '*', counted from
    // 0 in "c2Vj*mV0".
    std::string want;
    std::string log_msg;
  } cases[] = {
      {"missing key", std::nullopt, "access token unmarshal error: unexpected end of JSON input",
       "access token unmarshal error"},
      {"not base64", "c2Vj*mV0", "access token decode error: illegal base64 data at input byte 4",
       "access token decode error"},
      // "secretvalue-not-json"
      {"not json", "c2VjcmV0dmFsdWUtbm90LWpzb24=",
       "access token unmarshal error: invalid JSON at byte 1", "access token unmarshal error"},
      // {"access_token":7}
      {"wrong type", "eyJhY2Nlc3NfdG9rZW4iOjd9",
       "access token unmarshal error: access_token is not a string",
       "access token unmarshal error"},
      // {"secretvalue":5e22333333}: the parser's own message quotes the number
      {"number out of range", "eyJzZWNyZXR2YWx1ZSI6NWUyMjMzMzMzM30=",
       "access token unmarshal error: invalid JSON: number out of range",
       "access token unmarshal error"},
      {"nested too deep",
       platform::kube::Base64Encode(std::string(platform::kube::kMaxJSONDepth + 1, '[') +
                                    std::string(platform::kube::kMaxJSONDepth + 1, ']')),
       "access token unmarshal error: JSON nested deeper than 1000 levels",
       "access token unmarshal error"},
  };
  // Each case has its own reader and log, so the count of one record below is not raised by an
  // earlier case.
  for (const Case& c : cases) {
    FakeReader reader;
    kubereader::SecretData s;
    // With nullopt the secret exists but lacks the key, which is a different path from a secret
    // that is not found.
    if (c.value) s.data[kAccessTokenInfoKey] = *c.value;
    reader.SetSecret("ns", "pxq-access-secret", s);
    platform::log_::testing::LogCapture log;
    auto a = NewAuthContext({"", "pxq-access-secret", "ns"}, log.logger());
    auto got = a->GetPelagonAuthContext(platform::Context::Background(), reader);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.status().message(), c.want) << c.name;
    // The "not json" and "number out of range" records contain this marker, so a parser message
    // that quoted its input would be caught here and in the log check below.
    EXPECT_EQ(got.status().message().find("secretvalue"), std::string::npos);
    auto recs = log.WithMessage(c.log_msg);
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0]["level"], "error");
    EXPECT_EQ(log.Text().find("secretvalue"), std::string::npos);
  }
}

// A byte no header may hold must fail the call (not abort the process in the
// transport), and the error and the log must not show the token.
TEST_F(AuthTest, TokenThatCannotBeAHeaderIsRefused) {
  struct Case {
    const char* name;
    // Held as std::string because a token may contain a NUL. That case gives its length, 13 (11
    // letters, the NUL and the x), since a plain C string would end at the NUL.
    std::string token;
  } cases[] = {
      {"newline", std::string("secretvalue\n")},  {"tab", std::string("secret\tvalue")},
      {"NUL", std::string("secretvalue\0x", 13)}, {"non-ASCII", std::string("secretvalue\xc3\xa9")},
      {"DEL", std::string("secretvalue\x7f")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReader reader;
    kubereader::SecretData s;
    nlohmann::json record = {{"access_token", c.token}};
    // dump() escapes the newline, tab and NUL, so these tokens survive parsing and are refused
    // only by the header check. By default it throws on invalid UTF-8, which is why the non-ASCII
    // case ends in a complete two-byte character.
    s.data[kAccessTokenInfoKey] = platform::kube::Base64Encode(record.dump());
    reader.SetSecret("ns", "pxq-access-secret", s);
    platform::log_::testing::LogCapture log;
    auto a = NewAuthContext({"", "pxq-access-secret", "ns"}, log.logger());
    auto got = a->GetPelagonAuthContext(platform::Context::Background(), reader);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(),
              "access token is not a valid header value: invalid call metadata: the value of "
              "\"authorization\" holds a byte that is not allowed in a header");
    // Looks for "secret" alone because the tab case splits the longer marker in two.
    EXPECT_EQ(got.status().message().find("secret"), std::string::npos);
    EXPECT_EQ(log.WithMessage("access token is not a valid header value").size(), 1u);
    EXPECT_EQ(log.Text().find("secretvalue"), std::string::npos);

    // The same value handed to a call directly never reaches the transport.
    platform::Context ctx = WithOutgoingMetadata(platform::Context::Background(),
                                                 {{"Authorization", "Bearer " + c.token}});
    platform::rpc::BoundClientContext bound(ctx);
    EXPECT_FALSE(bound.status().ok());
    EXPECT_EQ(bound.status().message().find("secret"), std::string::npos);
  }
}

// Covers both ways a read can fail: an error from the reader, which is wrapped with its text
// unchanged, and a secret that does not exist, for which GetPelagonAuthContext makes the message
// itself.
TEST_F(AuthTest, UnreadableSecret) {
  reader_.SetError(platform::Status::Error("forbidden"));
  EXPECT_EQ(Decorate(platform::Context::Background()).status().message(), "read secret: forbidden");
  EXPECT_EQ(log_.WithMessage("failed to read secret pxq-access-secret from namespace ns").size(),
            1u);
  // A fresh reader with no secret set and without the error given to reader_ above.
  FakeReader empty;
  EXPECT_EQ(auth_->GetPelagonAuthContext(platform::Context::Background(), empty).status().message(),
            "read secret: secrets \"pxq-access-secret\" not found");
}

}  // namespace
}  // namespace extension_framework::pkg::auth
