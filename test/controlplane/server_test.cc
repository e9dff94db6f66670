// The client facades against the local control plane over TLS: full method
// names, call shapes, the bearer metadata, and the server's fault switches.

#include "test/controlplane/server.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "api/pkg/proto/agent/v1alpha1/auth/token/client.h"
#include "api/pkg/proto/agent/v1alpha1/feature/client.h"
#include "api/pkg/proto/agent/v1alpha1/ingest/client.h"
#include "api/pkg/proto/agent/v1alpha1/intent/client.h"
#include "platform/rpc/metadata.h"
#include "test/controlplane/tls_test.h"

namespace test::controlplane {
namespace {

using namespace std::chrono_literals;
using platform::rpc::CodeOf;
namespace intentc = api::pkg::proto::agent::v1alpha1::intent;
namespace featurec = api::pkg::proto::agent::v1alpha1::feature;
namespace ingestc = api::pkg::proto::agent::v1alpha1::ingest;
namespace tokenc = api::pkg::proto::agent::v1alpha1::auth::token;

// Only the name varies between intents made here. The server's store is keyed by that name, so two
// calls with the same name describe the same stored entry.
intentpb::Intent MakeIntent(const std::string& name) {
  intentpb::Intent in;
  in.mutable_full_name()->set_org_id("org");
  in.mutable_full_name()->set_intent_type("ManagedSecret");
  in.mutable_full_name()->set_name(name);
  in.mutable_spec()->mutable_body()->set_raw(R"({"kind":"Secret"})");
  return in;
}

// Fixture for the tests that talk to a running server. Tests compare whole counts and numbers,
// such as one recorded call or "token-1", so they rely on gtest running SetUp anew for each of
// them.
class ControlPlaneTest : public TlsControlPlaneTest {
 protected:
  void SetUp() override {
    grpc::ChannelArguments args;
    // Reconnect promptly after the fault tests bring the listener back.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
    // Caps the back-off, which otherwise grows with each failed dial and could outlast the 5 s
    // that the reconnect test is willing to wait.
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
    StartServer(args);
  }

  // A call context carrying the bearer token, the way callers decorate it.
  platform::Context Authorized(const std::string& token = "t0k") {
    // The key is written with a capital here but looked up as "authorization" in the tests,
    // because HTTP/2 carries header names in lower case.
    return platform::rpc::WithOutgoingMetadata(ctx_, {{"Authorization", "Bearer " + token}});
  }

  // Carries no deadline of its own. A test whose call may be held or refused derives a bounded or
  // cancellable context from it instead of using it directly.
  platform::Context ctx_ = platform::Context::Background();
};

TEST_F(ControlPlaneTest, TokenRefreshCarriesBearerAndAuthority) {
  tokenc::TokenServiceClient client(conn_);
  auto resp = client.Refresh(Authorized("abc"), {});
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(resp->token(), "token-1");
  auto calls = server_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kRefreshMethod);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer abc");
  // The server is dialled by address, yet the authority is a host name: the TLS target name, which
  // the channels built by hand below set with SetSslTargetNameOverride.
  EXPECT_EQ(calls[0].authority, "controlplane.test");

  server_->SetTokenFailure(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token"));
  auto failed = client.Refresh(Authorized(), {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(CodeOf(failed.status()), grpc::StatusCode::UNAUTHENTICATED);
  // The server supplies only "bad token". The rest of the text is put around it on the client
  // side, so this comparison pins the whole format and not just the description.
  EXPECT_EQ(failed.status().message(), "rpc error: code = Unauthenticated desc = bad token");
  server_->SetTokenFailure(grpc::Status::OK);
  // The refused call in between used up no number, so the second success gets "token-2" and not
  // "token-3".
  EXPECT_EQ(client.Refresh(Authorized(), {})->token(), "token-2");
  EXPECT_EQ(server_->IssuedTokens(), (std::vector<std::string>{"token-1", "token-2"}));
}

TEST_F(ControlPlaneTest, FeaturesListAndGet) {
  featurepb::Feature f;
  f.mutable_full_name()->set_name("pxq.limit.cluster.pods.count");
  f.mutable_spec()->set_value("100");
  server_->SetFeatures({f});
  featurec::FeatureResourceServiceClient client(conn_);
  auto list = client.List(Authorized(), {});
  ASSERT_TRUE(list.ok()) << list.status().message();
  ASSERT_EQ(list->features_size(), 1);
  EXPECT_EQ(list->features(0).spec().value(), "100");

  featurepb::GetFeatureRequest get;
  get.mutable_full_name()->set_name("missing");
  auto missing = client.Get(Authorized(), get);
  EXPECT_EQ(CodeOf(missing.status()), grpc::StatusCode::NOT_FOUND);
  auto calls = server_->Calls();
  // The Get that ended in NOT_FOUND counts as well: a call is recorded on arrival, whatever its
  // answer.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, kListFeaturesMethod);
  EXPECT_EQ(calls[1].method, kGetFeatureMethod);
  EXPECT_EQ(calls[1].Header("authorization"), "Bearer t0k");
}

TEST_F(ControlPlaneTest, EnumerateStreamsStoreThenEnds) {
  server_->PutIntent(MakeIntent("a"));
  server_->PutIntent(MakeIntent("b"));
  intentc::IntentResourceServiceClient client(conn_);
  auto stream = client.Enumerate(Authorized(), {});
  std::vector<std::string> names;
  // The end of the stream arrives as a failed Recv with the EndOfStream status. Any other failure
  // is reported by the expectation and still leaves the loop, so an error cannot make it spin.
  for (;;) {
    auto r = stream->Recv();
    if (!r.ok()) {
      EXPECT_TRUE(r.status().Is(platform::rpc::EndOfStream())) << r.status().message();
      break;
    }
    names.push_back(r->intent().full_name().name());
  }
  // "a" is both first by name and first to be put, so this expectation holds for either order of
  // listing.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(stream->Recv().status().Is(platform::rpc::EndOfStream())) << "end is sticky";
  EXPECT_EQ(server_->Calls().at(0).method, kEnumerateMethod);
  EXPECT_EQ(server_->Calls().at(0).Header("authorization"), "Bearer t0k");
}

TEST_F(ControlPlaneTest, WatchDeliversChangesUntilServerEndsIt) {
  intentc::IntentResourceServiceClient client(conn_);
  auto stream = client.Watch(Authorized(), {});
  // Changes go only to streams that are open at that moment. Without this wait PutIntent could run
  // before the server has registered the stream, and the Recv below, which has no deadline, would
  // wait for an event that was never sent to it.
  ASSERT_TRUE(server_->WaitForWatchStreams(1, 5s));
  server_->PutIntent(MakeIntent("a"));
  server_->DeleteIntent("a");
  // Both changes were made before this first read, so the stream has to keep them queued and in
  // order: CREATE, then DELETE.
  auto created = stream->Recv();
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_EQ(created->event_type(), qalm::machinery::v1alpha1::event::CREATE);
  EXPECT_EQ(created->intent().full_name().name(), "a");
  auto deleted = stream->Recv();
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted->event_type(), qalm::machinery::v1alpha1::event::DELETE);

  // Both events have been read by now, so the next Recv can yield nothing but the end. The status
  // given here must reach the client as its code.
  server_->EndStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"));
  auto end = stream->Recv();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(CodeOf(end.status()), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(server_->Calls().at(0).method, kWatchMethod);
}

TEST_F(ControlPlaneTest, CancelledContextEndsWatch) {
  intentc::IntentResourceServiceClient client(conn_);
  auto [ctx, cancel] = platform::WithCancel(Authorized());
  auto stream = client.Watch(ctx, {});
  // Makes sure the cancel hits a stream that is established on the server, not a call that is
  // still being set up.
  ASSERT_TRUE(server_->WaitForWatchStreams(1, 5s));
  cancel();
  auto r = stream->Recv();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.status()), grpc::StatusCode::CANCELLED);
}

// Covers a patch of a stored intent, checked in the response, the store and the record of
// requests, and then a patch of an unknown name, which fails but is recorded too.
TEST_F(ControlPlaneTest, PatchIsRecordedAndApplied) {
  server_->PutIntent(MakeIntent("a"));
  intentc::IntentResourceServiceClient client(conn_);
  intentpb::PatchIntentRequest req;
  *req.mutable_full_name() = MakeIntent("a").full_name();
  auto* phase = req.add_patch();
  phase->set_op(qalm::machinery::v1alpha1::patch::Operation::replace);
  phase->set_path("/status/phase");
  phase->mutable_value()->set_string_value("APPLIED");
  auto* body = req.add_patch();
  body->set_op(qalm::machinery::v1alpha1::patch::Operation::replace);
  body->set_path("/status/body");
  body->mutable_value()->set_string_value(R"({"ready":true})");
  auto resp = client.Patch(Authorized(), req);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  // The patch carried the phase as the string "APPLIED"; the server turns it into the enum value
  // before storing it.
  EXPECT_EQ(resp->intent().status().phase(), intentpb::APPLIED);
  auto stored = server_->GetIntent("a");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status().body().raw(), R"({"ready":true})");
  ASSERT_EQ(server_->Patches().size(), 1u);
  // Comparing the serialized forms covers the whole request, both operations included, without
  // naming each field.
  EXPECT_EQ(server_->Patches()[0].SerializeAsString(), req.SerializeAsString());
  EXPECT_EQ(server_->Calls().at(0).method, kPatchMethod);

  req.mutable_full_name()->set_name("gone");
  EXPECT_EQ(CodeOf(client.Patch(Authorized(), req).status()), grpc::StatusCode::NOT_FOUND);
  // The patch of "gone" was answered NOT_FOUND and still adds to the record, which makes two.
  EXPECT_EQ(server_->Patches().size(), 2u);
}

// Every event in order, and those from an index on.
TEST_F(ControlPlaneTest, IngestRecordsEveryEvent) {
  ingestc::IngestClient client(conn_);
  auto stream = client.PutEvents(Authorized("ing"));
  for (int i = 0; i < 3; ++i) {
    ingestpb::PutEventsRequest req;
    req.mutable_event()->set_cluster_id("c" + std::to_string(i));
    req.mutable_event()->set_event_type(ingestpb::ADDED);
    ASSERT_TRUE(stream->Send(req).ok());
  }
  // Half-closes and waits for the server's answer. By then the server has read all three events,
  // so Events can be checked below without a WaitForEvents.
  auto resp = stream->CloseAndRecv();
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  auto events = server_->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].event().cluster_id(), "c2");
  // A poller's view of what it has not seen yet.
  for (size_t first : {0u, 1u, 2u, 3u, 7u}) {
    auto rest = server_->EventsFrom(first);
    // From index 1 there are 3 - 1 = 2 events left, starting with "c1"; from 3 or 7 there are
    // none. The condition also keeps the unsigned subtraction from wrapping when `first` is 7.
    ASSERT_EQ(rest.size(), first < 3 ? 3 - first : 0) << first;
    std::string id = "c";
    id += std::to_string(first);
    if (!rest.empty()) {
      EXPECT_EQ(rest[0].event().cluster_id(), id);
    }
  }
  EXPECT_EQ(server_->Calls().at(0).method, kPutEventsMethod);
  EXPECT_EQ(server_->Calls().at(0).Header("authorization"), "Bearer ing");
  // A send on a stream that has already been closed reports EndOfStream; the actual outcome of the
  // call was the one CloseAndRecv returned.
  EXPECT_TRUE(stream->Send({}).Is(platform::rpc::EndOfStream()));
}

// An ingest stream that only sends, from a client that pings while the
// server sends nothing back (as the agent's connections do), is not ended
// for too many pings.
TEST_F(ControlPlaneTest, IngestStreamOutlivesKeepalivePings) {
  // Builds its own channel, since the keepalive arguments belong to a channel and conn_ was set up
  // without them.
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = pki_->root.cert_pem;
  grpc::ChannelArguments args;
  // The certificate is checked against this name, because the address dialled is a bare IP and
  // port.
  args.SetSslTargetNameOverride("controlplane.test");
  // Pings 6 s apart, every one without data: the fourth would be the third
  // strike under gRPC's default server policy.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 6000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  // Zero lifts the client's own limit on pings sent without data. With a limit in force the client
  // would stop pinging by itself and the server's tolerance would not be put to the test.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, 6000);
  auto pinging = grpc::CreateCustomChannel(server_->address(), grpc::SslCredentials(ssl), args);
  ingestc::IngestClient client(pinging);
  auto stream = client.PutEvents(Authorized());
  ASSERT_TRUE(stream->Send({}).ok());
  // Confirms that the stream is open and its first event has been read before the idle period
  // starts.
  ASSERT_TRUE(server_->WaitForEvents(1, 5s));
  // With pings 6 s apart, 27 s leaves room for those at 6, 12, 18 and 24 s, so the fourth has been
  // sent and had 3 s to take effect before the next event goes out.
  std::this_thread::sleep_for(27s);
  ASSERT_TRUE(stream->Send({}).ok());
  auto resp = stream->CloseAndRecv();
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(server_->Events().size(), 2u);
}

// The ingest faults as a client sees them: with the store down an empty
// stream is answered OK and one with an event fails with the store's
// status, recording nothing; an early answer is OK with only the events it
// was told recorded.
TEST_F(ControlPlaneTest, IngestFaultsAnswerAsTold) {
  // One fault setting and its outcome. `recorded` is the number of events this case adds, not the
  // server's running total.
  struct Case {
    const char* name;
    int events;
    grpc::Status store;
    int early_reads;  // -1: none
    grpc::StatusCode answer;
    size_t recorded;
  } cases[] = {
      {"store down, empty stream",
       0,
       {grpc::StatusCode::UNAVAILABLE, "store down"},
       -1,
       grpc::StatusCode::OK,
       0},
      {"store down, an event",
       3,
       {grpc::StatusCode::UNAVAILABLE, "store down"},
       -1,
       grpc::StatusCode::UNAVAILABLE,
       0},
      {"answered after two reads", 5, grpc::Status::OK, 2, grpc::StatusCode::OK, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each case, so the last one, whose status is OK, also brings the store back after the
    // two before it.
    server_->SetStoreDown(c.store);
    // Armed for a single stream, which this case uses up: of its five events two are recorded, and
    // the answer is still OK.
    if (c.early_reads >= 0) server_->AnswerEarly(c.early_reads, 1);
    // The server is shared by the cases and its record keeps growing, so each case is judged by
    // the difference.
    const size_t before = server_->Events().size();
    ingestc::IngestClient client(conn_);
    auto stream = client.PutEvents(Authorized());
    for (int i = 0; i < c.events; ++i) {
      ingestpb::PutEventsRequest req;
      req.mutable_event()->set_cluster_id("c" + std::to_string(i));
      (void)stream->Send(req);  // may fail once the service has answered
    }
    // The outcome is taken from here because a failed Send does not say which status the service
    // ended the stream with.
    auto resp = stream->CloseAndRecv();
    EXPECT_EQ(CodeOf(resp.status()), c.answer) << resp.status().message();
    EXPECT_EQ(server_->Events().size() - before, c.recorded);
  }
  server_->SetStoreDown(grpc::Status::OK);
}

TEST_F(ControlPlaneTest, EndedIngestStreamReportsOnClose) {
  ingestc::IngestClient client(conn_);
  auto stream = client.PutEvents(Authorized());
  ASSERT_TRUE(stream->Send({}).ok());
  // EndStreams acts on streams that are open, so the server must have this one in hand first.
  ASSERT_TRUE(server_->WaitForEvents(1, 5s));
  // The default OK status applies to Watch streams. A PutEvents stream is cancelled instead, which
  // is why the client sees CANCELLED below.
  server_->EndStreams();
  auto resp = stream->CloseAndRecv();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(CodeOf(resp.status()), grpc::StatusCode::CANCELLED);
}

TEST_F(ControlPlaneTest, StalledServerHoldsCallsUntilDeadline) {
  tokenc::TokenServiceClient client(conn_);
  server_->SetStall(true);
  // The stalled call would otherwise wait until the server is unstalled, which happens only after
  // this call has returned.
  auto [ctx, cancel] = platform::WithTimeout(Authorized(), 200ms);
  auto r = client.Refresh(ctx, {});
  EXPECT_EQ(CodeOf(r.status()), grpc::StatusCode::DEADLINE_EXCEEDED);
  server_->SetStall(false);
  EXPECT_TRUE(client.Refresh(Authorized(), {}).ok());
}

TEST_F(ControlPlaneTest, RefusedConnectionsComeBackOnSamePort) {
  tokenc::TokenServiceClient client(conn_);
  // Establishes the connection first, so that the channel has to lose a working connection and
  // later regain it.
  ASSERT_TRUE(client.Refresh(Authorized(), {}).ok());
  int port = server_->port();
  server_->RefuseConnections();
  // A bound in case the call hangs. The refused dial should fail the call before that, as running
  // into the deadline would give DEADLINE_EXCEEDED and not UNAVAILABLE.
  auto [ctx, cancel] = platform::WithTimeout(Authorized(), 2s);
  auto r = client.Refresh(ctx, {});
  EXPECT_EQ(CodeOf(r.status()), grpc::StatusCode::UNAVAILABLE) << r.status().message();
  // Meanwhile no other socket can take the port (another process's could,
  // and the server could then not listen on it again).
  {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Uses the loopback address the server listens on by default. The port is held by a socket
    // that is bound but not listening, so it is bind that must fail here, not a connect.
    EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Read before close, which may itself change errno.
    EXPECT_EQ(errno, EADDRINUSE);
    close(fd);
  }
  ASSERT_TRUE(server_->AcceptConnections().ok());
  EXPECT_EQ(server_->port(), port);
  // Wait for the channel to reconnect rather than racing its back-off.
  EXPECT_TRUE(conn_->WaitForConnected(std::chrono::system_clock::now() + 5s));
  EXPECT_TRUE(client.Refresh(Authorized(), {}).ok());
}

TEST_F(ControlPlaneTest, UntrustedServerIsRefused) {
  // An unrelated root: the server's chain does not lead to it, so the client has no reason to
  // accept the certificate.
  auto other = CertificateAuthority::NewRoot("other root");
  ASSERT_TRUE(other.ok());
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = other->key_pair().cert_pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("controlplane.test");
  auto conn = grpc::CreateCustomChannel(server_->address(), grpc::SslCredentials(ssl), args);
  tokenc::TokenServiceClient client(conn);
  auto [ctx, cancel] = platform::WithTimeout(Authorized(), 2s);
  auto r = client.Refresh(ctx, {});
  EXPECT_EQ(CodeOf(r.status()), grpc::StatusCode::UNAVAILABLE);
  // The handshake fails before any request is sent, so the server has no call to record.
  EXPECT_TRUE(server_->Calls().empty());
}

// Whether a client that trusts the test root completes a handshake with a
// server presenting `leaf` followed by `chain_tail`.
bool Handshakes(const TestPki& pki, const KeyPair& leaf, const std::string& chain_tail) {
  // Each check gets a server of its own on a free port. The leaf comes first in the chain, as the
  // server options require, and the empty client CA means no client certificate is asked for.
  ControlPlaneServer server(ServerOptions{leaf.cert_pem + chain_tail, leaf.key_pem, "", 0});
  // A server that does not start gives false too, the same result as a refused handshake.
  if (!server.Start().ok()) return false;
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = pki.root.cert_pem;
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("controlplane.test");
  auto conn = grpc::CreateCustomChannel(server.address(), grpc::SslCredentials(ssl), args);
  tokenc::TokenServiceClient client(conn);
  auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(), 2s);
  // No bearer token is sent: outside strict token mode Refresh serves the call without one, so its
  // success depends on the connection alone.
  return client.Refresh(ctx, {}).ok();
}

TEST(CertificateTest, ChainNamesAndValidity) {
  auto root = CertificateAuthority::NewRoot("root");
  ASSERT_TRUE(root.ok());
  auto inter = root->NewIntermediate("inter");
  ASSERT_TRUE(inter.ok());
  // The leaf is left empty because Handshakes takes the leaf as a separate argument and reads just
  // the root certificate from here.
  TestPki pki{root->key_pair(), inter->key_pair(), {}};
  CertOptions good;
  good.common_name = "controlplane.test";
  good.dns_names = {"controlplane.test"};
  auto leaf = inter->Issue(good);
  ASSERT_TRUE(leaf.ok());
  EXPECT_TRUE(Handshakes(pki, *leaf, inter->key_pair().cert_pem));
  // The client holds only the root certificate, so it cannot link the leaf to it unless the server
  // sends the intermediate along.
  EXPECT_FALSE(Handshakes(pki, *leaf, "")) << "the intermediate is needed to reach the root";

  // Copied from the accepted options with one thing changed, so that a refusal can be put down to
  // that change. The expired case below does the same.
  CertOptions wrong_name = good;
  // The common name still matches the host, so a refusal shows that the DNS names decide.
  wrong_name.dns_names = {"elsewhere.test"};
  EXPECT_FALSE(Handshakes(pki, *inter->Issue(wrong_name), inter->key_pair().cert_pem));

  CertOptions expired = good;
  // Negative offsets put the whole validity period in the past: it began 48 hours ago and ended 24
  // hours ago.
  expired.not_before = -48h;
  expired.not_after = -24h;
  EXPECT_FALSE(Handshakes(pki, *inter->Issue(expired), inter->key_pair().cert_pem));
}

}  // namespace
}  // namespace test::controlplane
