#include "agent/pkg/event/stream/ingest_call.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/testing/eventually.h"
#include "test/controlplane/certs.h"
#include "test/controlplane/server.h"

namespace agent::pkg::event::stream {
namespace {

// A request of cluster `id`, serialized as the stream serializes it (small
// enough that the slice holds its bytes inline).
grpc::Slice Serialized(const std::string& id) {
  ingest::PutEventsRequest r;
  r.mutable_event()->set_cluster_id(id);
  grpc::Slice out;
  EXPECT_TRUE(SerializeRequest(r, &out));
  return out;
}

TEST(SerializeRequestTest, TheSliceHoldsTheRequestsBytes) {
  const struct {
    const char* name;
    std::string object_json;
  } cases[] = {
      {"empty", ""},
      // Held inline by the slice, which a copy of the slice carries.
      {"small", "{}"},
      {"large", std::string(5000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ingest::PutEventsRequest req;
    if (!c.object_json.empty()) req.mutable_event()->set_object_json(c.object_json);
    grpc::Slice out("stale");
    ASSERT_TRUE(SerializeRequest(req, &out));
    EXPECT_EQ(SliceBytes(out), req.SerializeAsString());
  }
}

// Starts a call on a channel, with the stub it may need.
using Start = std::function<std::unique_ptr<IngestCall>(const std::shared_ptr<grpc::Channel>&,
                                                        std::unique_ptr<ingest::Ingest::Stub>&,
                                                        grpc::ClientContext*)>;

// Both kinds of call against the local control plane over TLS.
class IngestCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start().ok());
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = ca_.root().cert_pem;
    // The server's leaf names localhost.
    channel_ = grpc::CreateChannel("localhost:" + std::to_string(server_.port()),
                                   grpc::SslCredentials(ssl));
  }

  // A context with the token the control plane takes, and a deadline so
  // that a test that fails does not hang.
  std::unique_ptr<grpc::ClientContext> Context() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->AddMetadata("authorization", "Bearer one");
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return ctx;
  }

  // A call of kind `start` that has written one request, "before".
  std::unique_ptr<IngestCall> StartedCall(const Start& start, grpc::ClientContext* ctx) {
    auto call = start(channel_, stub_, ctx);
    if (call != nullptr) {
      EXPECT_TRUE(call->Write(Serialized("before"), false));
    }
    return call;
  }

  std::vector<std::string> EventIDs() {
    std::vector<std::string> ids;
    for (const auto& e : server_.Events()) ids.push_back(e.event().cluster_id());
    return ids;
  }

  test::controlplane::TestCA ca_{"cp"};
  test::controlplane::KeyPair leaf_ = ca_.Leaf();
  test::controlplane::ControlPlaneServer server_{{ca_.Chain(leaf_), leaf_.key_pem, "", 0}};
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<ingest::Ingest::Stub> stub_;
};

const struct {
  const char* name;
  Start start;
} kCalls[] = {
    {"generic", [](const std::shared_ptr<grpc::Channel>& ch, std::unique_ptr<ingest::Ingest::Stub>&,
                   grpc::ClientContext* ctx) { return StartGenericIngestCall(ch, ctx); }},
    {"typed",
     [](const std::shared_ptr<grpc::Channel>& ch, std::unique_ptr<ingest::Ingest::Stub>& stub,
        grpc::ClientContext* ctx) {
       stub = ingest::Ingest::NewStub(ch);
       return StartTypedIngestCall(*stub, ctx);
     }},
};

TEST_F(IngestCallTest, WritesArriveInOrderAndTheAnswerEndsTheCall) {
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.Events().size();
    auto ctx = Context();
    auto call = c.start(channel_, stub_, ctx.get());
    ASSERT_NE(call, nullptr);
    EXPECT_TRUE(call->Write(Serialized(std::string(c.name) + "-1"), false));
    EXPECT_TRUE(call->Write(Serialized(std::string(c.name) + "-2"), false));
    call->WritesDone();
    const grpc::Status st = call->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
    const std::vector<std::string> ids = EventIDs();
    ASSERT_EQ(ids.size(), before + 2);
    EXPECT_EQ(ids[before], std::string(c.name) + "-1");
    EXPECT_EQ(ids[before + 1], std::string(c.name) + "-2");
  }
}

// Writes held back for the next (more follows) go out with the next write
// that is not, or with the half-close; none is lost or reordered.
TEST_F(IngestCallTest, HeldWritesGoOutWithTheNextWriteOrTheHalfClose) {
  const struct {
    const char* name;
    // Whether the last write is held back too.
    bool last_held;
  } kEnds[] = {{"next write", false}, {"half-close", true}};
  for (const auto& c : kCalls) {
    for (const auto& e : kEnds) {
      SCOPED_TRACE(std::string(c.name) + ", " + e.name);
      const size_t before = server_.Events().size();
      auto ctx = Context();
      auto call = c.start(channel_, stub_, ctx.get());
      ASSERT_NE(call, nullptr);
      EXPECT_TRUE(call->Write(Serialized("held-1"), true));
      EXPECT_TRUE(call->Write(Serialized("held-2"), true));
      EXPECT_TRUE(call->Write(Serialized("last"), e.last_held));
      // A write without the hint flushes those before it: they arrive while
      // the call is still open.
      if (!e.last_held) {
        ASSERT_TRUE(server_.WaitForEvents(before + 3, std::chrono::seconds(10)));
      }
      call->WritesDone();
      const grpc::Status st = call->Finish();
      EXPECT_TRUE(st.ok()) << st.error_message();
      const std::vector<std::string> ids = EventIDs();
      ASSERT_EQ(ids.size(), before + 3);
      EXPECT_EQ(std::vector<std::string>(ids.begin() + before, ids.end()),
                (std::vector<std::string>{"held-1", "held-2", "last"}));
    }
  }
}

TEST_F(IngestCallTest, AnEndedCallRefusesWritesAndGivesItsStatus) {
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.Events().size();
    auto ctx = Context();
    auto call = StartedCall(c.start, ctx.get());
    ASSERT_NE(call, nullptr);
    // Ended once the service is reading it.
    ASSERT_TRUE(server_.WaitForEvents(before + 1, std::chrono::seconds(10)));
    server_.EndStreams();
    // Writes fail once the end has reached the client.
    EXPECT_TRUE(
        platform::testing::Eventually([&] { return !call->Write(Serialized("after"), false); }));
    EXPECT_FALSE(call->Finish().ok());
  }
}

TEST_F(IngestCallTest, CancellingTheContextEndsTheCall) {
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.name);
    auto ctx = Context();
    auto call = StartedCall(c.start, ctx.get());
    ASSERT_NE(call, nullptr);
    ctx->TryCancel();
    EXPECT_FALSE(call->Write(Serialized("after"), false));
    EXPECT_EQ(call->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
}

}  // namespace
}  // namespace agent::pkg::event::stream
