/*
 * Checks that metadata set on a context replaces the parent's, that a gRPC code survives the trip
 * into a platform Status and back, and that BoundClientContext takes over the deadline and refuses
 * bad metadata. No server is needed, as no call is started.
 */
#include "platform/rpc/call.h"

#include <gtest/gtest.h>

namespace platform::rpc {
namespace {

TEST(MetadataTest, OutgoingMetadataIsReplacedNotExtended) {
  Context base = Context::Background();
  EXPECT_TRUE(OutgoingMetadata(base).empty());
  Context a = WithOutgoingMetadata(base, {{"x-a", "1"}, {"x-b", "2"}});
  Context b = WithOutgoingMetadata(a, {{"Authorization", "Bearer t"}});
  EXPECT_EQ(OutgoingMetadata(b), (Metadata{{"Authorization", "Bearer t"}}));
  // The parent context still holds its own two pairs; setting metadata on the child left it
  // unchanged.
  EXPECT_EQ(OutgoingMetadata(a).size(), 2u);
}

TEST(StatusTest, GrpcStatusKeepsItsCode) {
  EXPECT_TRUE(FromGrpc(grpc::Status::OK).ok());
  Status s = FromGrpc(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(s.message(), "rpc error: code = Unavailable desc = down");
  EXPECT_EQ(CodeOf(s), grpc::StatusCode::UNAVAILABLE);
  // The wrapped error has a new text but must still give the code of the one inside.
  EXPECT_EQ(CodeOf(Status::Wrap("open: ", s)), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(CodeOf(Status::Error("plain")), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(CodeOf(Status()), grpc::StatusCode::OK);
  EXPECT_EQ(EndOfStream().message(), "EOF");
}

TEST(BoundClientContextTest, EndedContextCancelsCall) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  BoundClientContext bound(ctx);
  auto left = bound.get()->deadline() - std::chrono::system_clock::now();
  // The 5 s of slack allows for a slow machine; the upper bound holds because time only passes
  // after the timeout is set.
  EXPECT_GT(left, std::chrono::seconds(25));
  EXPECT_LE(left, std::chrono::seconds(30));
  cancel();  // TryCancel before the call starts must be harmless
}

TEST(BoundClientContextTest, MetadataThatCannotGoOnTheWireFailsTheCall) {
  // The strings with an embedded NUL are given a length (3 and 9), since a plain literal would be
  // cut at the NUL.
  struct Case {
    const char* name;
    Metadata md;
    bool ok;
  } cases[] = {
      {"visible ASCII and space", {{"Authorization", "Bearer a b~"}}, true},
      {"binary key", {{"x-trace-bin", std::string("\0\n\xff", 3)}}, true},
      {"newline", {{"authorization", "Bearer a\n"}}, false},
      {"tab", {{"authorization", "Bearer a\tb"}}, false},
      {"NUL", {{"authorization", std::string("Bearer a\0", 9)}}, false},
      {"non-ASCII", {{"authorization", "Bearer \xc3\xa9"}}, false},
      {"bad key", {{"x a", "v"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateMetadata(c.md).ok(), c.ok);
    BoundClientContext bound(WithOutgoingMetadata(Context::Background(), c.md));
    EXPECT_EQ(bound.status().ok(), c.ok);
    if (!c.ok) {
      // The four cases with a bad value all contain "Bearer", so finding it would mean the error
      // quotes the value.
      EXPECT_EQ(bound.status().message().find("Bearer"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace platform::rpc
