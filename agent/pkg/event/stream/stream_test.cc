#include "agent/pkg/event/stream/stream.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "extension-framework/pkg/pelagon/testing/certs.h"
#include "extension-framework/pkg/pelagon/testing/cp_server.h"
#include "extension-framework/pkg/pelagon/testing/fake_reader.h"
#include "extension-framework/pkg/pelagon/testing/log_capture.h"
#include "platform/rpc/call.h"

namespace agent::pkg::event::stream {
namespace {

namespace pelagon = extension_framework::pkg::pelagon;
namespace auth = extension_framework::pkg::auth;
using pelagon::testing::ControlPlaneServer;
using pelagon::testing::TestCA;

// {"access_token":"one"} and {"access_token":"two"}.
constexpr char kTokenOne[] = "eyJhY2Nlc3NfdG9rZW4iOiJvbmUifQ==";
constexpr char kTokenTwo[] = "eyJhY2Nlc3NfdG9rZW4iOiJ0d28ifQ==";

BackOffFactory Fast(int max_retries) {
  return [max_retries] {
    BackOffPolicy p;
    p.initial_interval = std::chrono::milliseconds(2);
    p.max_interval = std::chrono::milliseconds(5);
    p.max_retries = max_retries;
    return std::make_unique<BackOff>(p);
  };
}

StreamOptions FastOptions() {
  StreamOptions o;
  o.connInitBackoffFactory = Fast(-1);
  o.streamInitBackoffFactory = Fast(-1);
  o.sendBackoffFactory = Fast(5);
  o.reconnectBackoffFactory = Fast(-1);
  o.reconnectPauseMax = std::chrono::milliseconds(5);
  o.closeTimeout = std::chrono::seconds(2);
  return o;
}

ingest::PutEventsRequest Event(const std::string& id) {
  ingest::PutEventsRequest r;
  r.mutable_event()->set_cluster_id(id);
  return r;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_path_ = ::testing::TempDir() + "/stream_test_ca.pem";
    std::ofstream(ca_path_) << ca_.root().cert_pem;
    config_->ServerURL = server_.address();
    config_->ServerName = "cp";
    config_->CABundle = ca_path_;
    config_->ConnectTimeout = std::chrono::seconds(3);
    SetToken(kTokenOne);
  }
  void TearDown() override { std::remove(ca_path_.c_str()); }
  void SetToken(const char* v) {
    reader_->SetSecret("ns", "pxq-access-secret", {{}, {{auth::kAccessTokenInfoKey, v}}});
  }
  platform::Result<std::unique_ptr<Stream>> Open(StreamOptions opts = FastOptions()) {
    return NewEventStream(platform::Context::Background(), log_.logger(), reader_,
                          pelagon::NewPelagonContext(config_, nullptr, log_.logger()), auth_,
                          *config_, std::move(opts));
  }
  // Waits until the server has ended the first stream and the client can
  // have seen it.
  void AwaitServerEnd() {
    for (int i = 0; i < 200 && server_.streams_opened() < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  TestCA ca_{"cp"};
  pelagon::testing::KeyPair leaf_ = ca_.Leaf();
  ControlPlaneServer server_{leaf_.key_pem, ca_.Chain(leaf_)};
  std::string ca_path_;
  std::shared_ptr<pelagon::PelagonConfig> config_ = std::make_shared<pelagon::PelagonConfig>();
  std::shared_ptr<pelagon::testing::FakeReader> reader_ =
      std::make_shared<pelagon::testing::FakeReader>();
  pelagon::testing::LogCapture log_;
  std::shared_ptr<auth::AuthContext> auth_ =
      auth::NewAuthContext({"", "pxq-access-secret", "ns"}, log_.logger());
};

TEST_F(StreamTest, EventsArriveWithTheToken) {
  auto s = Open();
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_TRUE((*s)->Send(Event("a")).ok());
  ASSERT_TRUE((*s)->Send(Event("b")).ok());
  ASSERT_TRUE(server_.WaitForEvents(2));
  EXPECT_EQ(server_.event_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(server_.authorizations(), (std::vector<std::string>{"Bearer one"}));
  (*s)->Close();
}

TEST_F(StreamTest, StreamEndedByTheServiceIsReopenedWithTheRotatedToken) {
  server_.EndNextStreams(1);
  auto s = Open();
  ASSERT_TRUE(s.ok()) << s.status().message();
  AwaitServerEnd();
  SetToken(kTokenTwo);
  ASSERT_TRUE((*s)->Send(Event("after-reconnect")).ok());
  ASSERT_TRUE(server_.WaitForEvents(1));
  EXPECT_EQ(server_.event_ids(), (std::vector<std::string>{"after-reconnect"}));
  EXPECT_EQ(server_.streams_opened(), 2);
  EXPECT_EQ(server_.authorizations(), (std::vector<std::string>{"Bearer one", "Bearer two"}));
  EXPECT_EQ(log_.WithMessage("received EOF error while sending event").size(), 1u);
  EXPECT_EQ(log_.WithMessage("successfully reconnected... ").size(), 1u);
  (*s)->Close();
}

TEST_F(StreamTest, CreationFailsAtOnce) {
  SetToken("%%%");
  auto s = Open();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message().rfind("error getting auth context for sync agent, access token "
                                       "decode error: ",
                                       0),
            0u)
      << s.status().message();
  config_->ServerURL = "localhost:1";
  config_->ConnectTimeout = std::chrono::milliseconds(300);
  SetToken(kTokenOne);
  auto down = Open();
  EXPECT_EQ(down.status().message(),
            "could not connect to QALM endpoint: context deadline exceeded");
  EXPECT_EQ(log_.WithMessage("init connection").size(), 1u);
}

// A writer whose every write fails and whose call ends with `code`.
class FailingWriter : public grpc::ClientWriterInterface<ingest::PutEventsRequest> {
 public:
  FailingWriter(grpc::StatusCode code, std::atomic<int>* writes) : code_(code), writes_(writes) {}
  bool Write(const ingest::PutEventsRequest&, grpc::WriteOptions) override {
    ++*writes_;
    return false;
  }
  bool WritesDone() override { return true; }
  grpc::Status Finish() override { return grpc::Status(code_, "gone"); }

 private:
  grpc::StatusCode code_;
  std::atomic<int>* writes_;
};

class FailingStub : public ingest::Ingest::StubInterface {
 public:
  FailingStub(grpc::StatusCode code, std::atomic<int>* writes) : code_(code), writes_(writes) {}

 private:
  grpc::ClientWriterInterface<ingest::PutEventsRequest>* PutEventsRaw(
      grpc::ClientContext*, ingest::PutEventsResponse*) override {
    return new FailingWriter(code_, writes_);  // NOLINT: owned by the caller
  }
  grpc::ClientAsyncWriterInterface<ingest::PutEventsRequest>* AsyncPutEventsRaw(
      grpc::ClientContext*, ingest::PutEventsResponse*, grpc::CompletionQueue*, void*) override {
    return nullptr;
  }
  grpc::ClientAsyncWriterInterface<ingest::PutEventsRequest>* PrepareAsyncPutEventsRaw(
      grpc::ClientContext*, ingest::PutEventsResponse*, grpc::CompletionQueue*) override {
    return nullptr;
  }
  grpc::StatusCode code_;
  std::atomic<int>* writes_;
};

TEST_F(StreamTest, SixFailedAttemptsGiveTheLastSendError) {
  struct Case {
    grpc::StatusCode code;
    bool eof;
    const char* log_msg;
  } cases[] = {
      {grpc::StatusCode::UNAVAILABLE, true, "received EOF error while sending event"},
      {grpc::StatusCode::OK, true, "received EOF error while sending event"},
      {grpc::StatusCode::CANCELLED, false, "received canceled while sending event"},
  };
  for (const Case& c : cases) {
    pelagon::testing::LogCapture log;
    std::atomic<int> writes{0}, stubs{0};
    StreamOptions opts = FastOptions();
    opts.ingestClientFactory = [&](std::shared_ptr<grpc::Channel>) {
      ++stubs;
      return std::unique_ptr<ingest::Ingest::StubInterface>(
          std::make_unique<FailingStub>(c.code, &writes));
    };
    auto s = NewEventStream(platform::Context::Background(), log.logger(), reader_,
                            pelagon::NewPelagonContext(config_, nullptr, log.logger()), auth_,
                            *config_, opts);
    ASSERT_TRUE(s.ok()) << s.status().message();
    platform::Status st = (*s)->Send(Event("x"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.Is(platform::rpc::EndOfStream()), c.eof) << st.message();
    EXPECT_EQ(writes.load(), 6);
    // One stream at creation and one per failed attempt: the stream is
    // already repaired for the next Send.
    EXPECT_EQ(stubs.load(), 7);
    EXPECT_EQ(log.WithMessage(c.log_msg).size(), 6u);
    (*s)->Close();
  }
}

// Dials once, then never again: the control plane has gone.
class OnceReachable : public pelagon::PelagonContext {
 public:
  void Close() override {}
  void Exit() override {}
  bool ShouldExit() const override { return false; }
  platform::Result<std::optional<std::string>> GetFeatureFlag(pelagon::KubeReader&,
                                                              const std::string&) override {
    return std::optional<std::string>();
  }
  platform::Result<std::shared_ptr<pelagon::GrpcClientConn>> GetConnection(
      const platform::Context& ctx) override {
    if (dials_++ > 0) {
      ctx.WaitFor(std::chrono::seconds(30));
      return platform::Status::Error("unreachable");
    }
    struct Conn : pelagon::GrpcClientConn {
      platform::Status Close() override { return {}; }
      std::shared_ptr<grpc::Channel> Channel() const override {
        return grpc::CreateChannel("localhost:1", grpc::InsecureChannelCredentials());
      }
    };
    return std::shared_ptr<pelagon::GrpcClientConn>(std::make_shared<Conn>());
  }

 private:
  std::atomic<int> dials_{0};
};

TEST_F(StreamTest, CloseEndsASendBlockedInReconnect) {
  std::atomic<int> writes{0};
  StreamOptions opts = FastOptions();
  opts.ingestClientFactory = [&](std::shared_ptr<grpc::Channel>) {
    return std::unique_ptr<ingest::Ingest::StubInterface>(
        std::make_unique<FailingStub>(grpc::StatusCode::UNAVAILABLE, &writes));
  };
  auto s = NewEventStream(platform::Context::Background(), log_.logger(), reader_,
                          std::make_shared<OnceReachable>(), auth_, *config_, opts);
  ASSERT_TRUE(s.ok()) << s.status().message();
  platform::Status sent;
  std::thread sender([&] { sent = (*s)->Send(Event("x")); });
  while (writes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (*s)->Close();
  sender.join();
  EXPECT_FALSE(sent.ok());
  // A Send after Close fails at once.
  EXPECT_EQ((*s)->Send(Event("y")).message(), "event stream closed");
}

}  // namespace
}  // namespace agent::pkg::event::stream
