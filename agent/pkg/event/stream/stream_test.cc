#include "agent/pkg/event/stream/stream.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/pkg/event/stream/replay.h"
#include "extension-framework/pkg/pelagon/testing/fake_reader.h"
#include "platform/context/testing/eventually.h"
#include "platform/log/testing/log_capture.h"
#include "platform/rpc/call.h"
#include "platform/rpc/metrics.h"
#include "test/controlplane/certs.h"
#include "test/controlplane/server.h"

namespace agent::pkg::event::stream {
namespace {

namespace pelagon = extension_framework::pkg::pelagon;
namespace kubereader = extension_framework::pkg::kubereader;
namespace auth = extension_framework::pkg::auth;
using test::controlplane::TestCA;

// {"access_token":"one"} and {"access_token":"two"}.
constexpr char kTokenOne[] = "eyJhY2Nlc3NfdG9rZW4iOiJvbmUifQ==";
constexpr char kTokenTwo[] = "eyJhY2Nlc3NfdG9rZW4iOiJ0d28ifQ==";

BackOffFactory Fast(int max_retries) {
  platform::backoff::Policy p;
  p.initial_interval = std::chrono::milliseconds(2);
  p.max_interval = std::chrono::milliseconds(5);
  p.max_retries = max_retries;
  return platform::backoff::NewFactory(p);
}

StreamOptions FastOptions() {
  StreamOptions o;
  o.conn_init_backoff_factory = Fast(-1);
  o.stream_init_backoff_factory = Fast(-1);
  o.send_backoff_factory = Fast(5);
  o.reconnect_backoff_factory = Fast(-1);
  o.reconnect_pause_max = std::chrono::milliseconds(5);
  o.close_timeout = std::chrono::seconds(2);
  // The scripted streams are exact; the tests of quiet streams set it.
  o.quiet_flush = Duration::zero();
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
    // One file per process: test runs of other checkouts may share the temp dir.
    ca_path_ = ::testing::TempDir() + "/stream_test_ca_" + std::to_string(getpid()) + ".pem";
    std::ofstream(ca_path_) << ca_.root().cert_pem;
    ASSERT_TRUE(server_.Start().ok());
    config_->server_url = "localhost:" + std::to_string(server_.port());
    config_->server_name = "cp";
    config_->ca_bundle = ca_path_;
    config_->connect_timeout = std::chrono::seconds(3);
    SetToken(kTokenOne);
  }
  void TearDown() override { std::remove(ca_path_.c_str()); }
  void SetToken(const char* v) {
    reader_->SetSecret("ns", "pxq-access-secret", {{}, {{auth::kAccessTokenInfoKey, v}}});
  }
  // Over a control-plane context of the test's own.
  platform::Result<std::unique_ptr<Stream>> OpenOver(
      std::shared_ptr<pelagon::PelagonContext> pelagon_ctx, StreamOptions opts) {
    return NewEventStream(platform::Context::Background(), log_.logger(), reader_,
                          std::move(pelagon_ctx), auth_, *config_, std::move(opts));
  }
  // A stream whose every write fails (counted in `writes`), over a control
  // plane that is gone after the first dial.
  platform::Result<std::unique_ptr<Stream>> OpenFailingThenGone(std::atomic<int>* writes);
  // Waits until the first write was tried.
  static bool WaitForWrite(const std::atomic<int>& writes) {
    return platform::testing::Eventually([&] { return writes.load() > 0; });
  }
  platform::Result<std::unique_ptr<Stream>> Open(StreamOptions opts = FastOptions()) {
    return NewEventStream(platform::Context::Background(), log_.logger(), reader_,
                          pelagon::NewPelagonContext(config_, nullptr, log_.logger()), auth_,
                          *config_, std::move(opts));
  }
  std::vector<std::string> EventIDs() {
    std::vector<std::string> ids;
    for (const auto& e : server_.Events()) ids.push_back(e.event().cluster_id());
    return ids;
  }
  std::vector<std::string> StreamTokens() {
    std::vector<std::string> out;
    for (const auto& c : server_.Calls()) {
      if (c.method == test::controlplane::kPutEventsMethod)
        out.push_back(c.Header("authorization"));
    }
    return out;
  }

  TestCA ca_{"cp"};
  test::controlplane::KeyPair leaf_ = ca_.Leaf();
  test::controlplane::ControlPlaneServer server_{{ca_.Chain(leaf_), leaf_.key_pem, "", 0}};
  std::string ca_path_;
  std::shared_ptr<pelagon::PelagonConfig> config_ = std::make_shared<pelagon::PelagonConfig>();
  std::shared_ptr<pelagon::testing::FakeReader> reader_ =
      std::make_shared<pelagon::testing::FakeReader>();
  platform::log_::testing::LogCapture log_;
  std::shared_ptr<auth::AuthContext> auth_ =
      auth::NewAuthContext({"", "pxq-access-secret", "ns"}, log_.logger());
};

TEST_F(StreamTest, EventsArriveWithTheToken) {
  auto s = Open();
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_TRUE((*s)->Send(Event("a")).ok());
  ASSERT_TRUE((*s)->Send(Event("b")).ok());
  ASSERT_TRUE(server_.WaitForEvents(2, std::chrono::seconds(10)));
  EXPECT_EQ(EventIDs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(StreamTokens(), (std::vector<std::string>{"Bearer one"}));
  (*s)->Close();
  auto done = log_.WithMessage("finished client streaming call");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["pxq-interceptor"], "stream");
  EXPECT_EQ(done[0]["grpc.method"], "PutEvents");
  EXPECT_EQ(done[0]["grpc.code"], "OK");
}

// The value of the client-call family `name` with exactly `labels`; 0 when
// absent.
double CallSample(const std::string& name, const std::map<std::string, std::string>& labels) {
  for (const auto& family : platform::rpc::ClientMetricsRegistry()->Collect()) {
    if (family.name != name) continue;
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> got;
      for (const auto& l : m.label) got[l.name] = l.value;
      if (got != labels) continue;
      return family.type == prometheus::MetricType::Histogram
                 ? static_cast<double>(m.histogram.sample_count)
                 : m.counter.value;
    }
  }
  return 0;
}

// The stream counts its calls in the families every control-plane call is
// counted in, with the labels the channel's interceptor gave them, once:
// the interceptors leave its calls out.
TEST_F(StreamTest, TheStreamsCallIsCountedOnceWithEachEvent) {
  const std::map<std::string, std::string> labels{
      {"grpc_type", "bidi_stream"},
      {"grpc_service", "qalm.agent.v1alpha1.ingest.Ingest"},
      {"grpc_method", "PutEvents"}};
  std::map<std::string, std::string> ok = labels;
  ok["grpc_code"] = "OK";
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> families{
      {"grpc_client_started_total", labels},
      {"grpc_client_msg_sent_total", labels},
      {"grpc_client_msg_received_total", labels},
      {"grpc_client_handled_total", ok},
      {"grpc_client_handling_seconds", labels}};
  std::vector<double> before;
  for (const auto& [name, l] : families) before.push_back(CallSample(name, l));
  auto s = Open();
  ASSERT_TRUE(s.ok()) << s.status().message();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE((*s)->Send(Event(id)).ok());
  ASSERT_TRUE(server_.WaitForEvents(3, std::chrono::seconds(10)));
  (*s)->Close();
  const std::vector<double> added{1, 3, 1, 1, 1};
  for (size_t i = 0; i < families.size(); ++i) {
    EXPECT_EQ(CallSample(families[i].first, families[i].second), before[i] + added[i])
        << families[i].first;
  }
}

// The requests go out already serialized; the payload log still shows
// each as the event it is, and the answer as well.
TEST_F(StreamTest, ThePayloadLogShowsTheEventsWritten) {
  config_->unsafe_log_payloads = true;
  auto s = Open();
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_TRUE((*s)->Send(Event("cluster-in-the-log")).ok());
  ASSERT_TRUE((*s)->Send(Event("and-another")).ok());
  ASSERT_TRUE(server_.WaitForEvents(2, std::chrono::seconds(10)));
  (*s)->Close();
  auto sent = log_.WithMessage("client request payload logged as grpc.request.content");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0]["grpc.request.content"].get<std::string>().find("cluster-in-the-log"),
            std::string::npos)
      << sent[0].dump();
  EXPECT_NE(sent[1]["grpc.request.content"].get<std::string>().find("and-another"),
            std::string::npos)
      << sent[1].dump();
  EXPECT_EQ(log_.WithMessage("client response payload logged as grpc.response.content").size(), 1u);
}

TEST_F(StreamTest, StreamEndedByTheServiceIsReopenedWithTheRotatedToken) {
  auto s = Open();
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_TRUE((*s)->Send(Event("before")).ok());
  ASSERT_TRUE(server_.WaitForEvents(1, std::chrono::seconds(10)));
  server_.EndStreams();
  // Let the end reach the client before the next write.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  SetToken(kTokenTwo);
  ASSERT_TRUE((*s)->Send(Event("after-reconnect")).ok());
  ASSERT_TRUE(server_.WaitForEvents(3, std::chrono::seconds(10)));
  // What was written on the old stream is written again first.
  EXPECT_EQ(EventIDs(), (std::vector<std::string>{"before", "before", "after-reconnect"}));
  EXPECT_EQ(StreamTokens(), (std::vector<std::string>{"Bearer one", "Bearer two"}));
  // The server cancels the stream: either form of the end is logged once.
  EXPECT_EQ(log_.WithMessage("received EOF error while sending event").size() +
                log_.WithMessage("received canceled while sending event").size(),
            1u);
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
  config_->server_url = "localhost:1";
  config_->connect_timeout = std::chrono::milliseconds(300);
  SetToken(kTokenOne);
  auto down = Open();
  EXPECT_EQ(down.status().message(),
            "could not connect to QALM endpoint: context deadline exceeded");
  EXPECT_EQ(log_.WithMessage("init connection").size(), 1u);
}

// An ingest stub for streams written synchronously: the stream under test
// never calls the asynchronous forms.
class SyncIngestStub : public ingest::Ingest::StubInterface {
 private:
  grpc::ClientAsyncWriterInterface<ingest::PutEventsRequest>* AsyncPutEventsRaw(
      grpc::ClientContext*, ingest::PutEventsResponse*, grpc::CompletionQueue*, void*) override {
    return nullptr;
  }
  grpc::ClientAsyncWriterInterface<ingest::PutEventsRequest>* PrepareAsyncPutEventsRaw(
      grpc::ClientContext*, ingest::PutEventsResponse*, grpc::CompletionQueue*) override {
    return nullptr;
  }
};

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

class FailingStub : public SyncIngestStub {
 public:
  FailingStub(grpc::StatusCode code, std::atomic<int>* writes) : code_(code), writes_(writes) {}

 private:
  grpc::ClientWriterInterface<ingest::PutEventsRequest>* PutEventsRaw(
      grpc::ClientContext*, ingest::PutEventsResponse*) override {
    return new FailingWriter(code_, writes_);  // NOLINT: owned by the caller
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
    platform::log_::testing::LogCapture log;
    std::atomic<int> writes{0}, stubs{0};
    StreamOptions opts = FastOptions();
    opts.ingest_client_factory = [&](std::shared_ptr<grpc::Channel>) {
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
  platform::Result<std::optional<std::string>> GetFeatureFlag(const platform::Context&,
                                                              kubereader::KubeReader&,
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

platform::Result<std::unique_ptr<Stream>> StreamTest::OpenFailingThenGone(
    std::atomic<int>* writes) {
  StreamOptions opts = FastOptions();
  opts.ingest_client_factory = [writes](std::shared_ptr<grpc::Channel>) {
    return std::unique_ptr<ingest::Ingest::StubInterface>(
        std::make_unique<FailingStub>(grpc::StatusCode::UNAVAILABLE, writes));
  };
  return OpenOver(std::make_shared<OnceReachable>(), std::move(opts));
}

TEST_F(StreamTest, CloseEndsASendBlockedInReconnect) {
  std::atomic<int> writes{0};
  auto s = OpenFailingThenGone(&writes);
  ASSERT_TRUE(s.ok()) << s.status().message();
  platform::Status sent;
  std::thread sender([&] { sent = (*s)->Send(Event("x")); });
  ASSERT_TRUE(WaitForWrite(writes));
  (*s)->Close();
  sender.join();
  EXPECT_FALSE(sent.ok());
  // A Send after Close fails at once.
  EXPECT_EQ((*s)->Send(Event("y")).message(), "event stream closed");
}

// Writes that succeeded may still sit unread at the control plane when it
// ends the stream; they are written again on the new stream, before the
// event that found the stream gone.
TEST_F(StreamTest, EventsUnreadWhenTheStreamEndsAreSentAgain) {
  auto s = Open();
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_TRUE((*s)->Send(Event("before")).ok());
  ASSERT_TRUE(server_.WaitForEvents(1, std::chrono::seconds(10)));
  server_.SetStallReads(true);
  std::vector<std::string> burst;
  for (int i = 0; i < 20; ++i) {
    burst.push_back("b" + std::to_string(i));
    ASSERT_TRUE((*s)->Send(Event(burst.back())).ok());
  }
  server_.EndStreams();
  server_.SetStallReads(false);
  auto arrived = [&] {
    auto ids = EventIDs();
    std::set<std::string> got(ids.begin(), ids.end());
    for (const auto& b : burst) {
      if (got.count(b) == 0) return false;
    }
    return true;
  };
  // The client learns of the end at its next write.
  for (int i = 0; i < 100 && !arrived(); ++i) {
    ASSERT_TRUE((*s)->Send(Event("after-" + std::to_string(i))).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(arrived());
  EXPECT_FALSE(log_.WithMessage("successfully reconnected... ").empty());
  (*s)->Close();
}

TEST_F(StreamTest, SendEndsWithTheCallersContext) {
  std::atomic<int> writes{0};
  // The send redials a control plane that is gone.
  auto s = OpenFailingThenGone(&writes);
  ASSERT_TRUE(s.ok()) << s.status().message();
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  platform::Status sent;
  std::atomic<bool> done{false};
  std::thread sender([&, c = ctx] {
    sent = (*s)->Send(c, Event("x"));
    done = true;
  });
  ASSERT_TRUE(WaitForWrite(writes));
  cancel();
  const bool returned =
      platform::testing::Eventually([&] { return done.load(); }, std::chrono::seconds(2));
  if (!returned) (*s)->Close();  // lets the sender go so that the test fails, not hangs
  sender.join();
  ASSERT_TRUE(returned) << "Send outlived its context";
  EXPECT_EQ(sent.message(), platform::Canceled().message());
  // The stream itself stays usable (not closed) for a later Send.
  EXPECT_NE((*s)->Send(ctx, Event("y")).message(), "event stream closed");
  (*s)->Close();
}

// A scripted ingest service: records the requests written on each stream
// and ends a stream once the event it refuses was written on it, or when
// told to; the client learns of the end at its next write, as over the
// network.
class ScriptedIngest {
 public:
  // Events with this id end their stream; `times` >= 0: only that many
  // times, as a service that fails for a while.
  void Refuse(std::string id, int times = -1) {
    std::lock_guard<std::mutex> l(mu_);
    refused_ = std::move(id);
    refusals_left_ = times;
  }
  // Every stream is answered with an error, an empty one too (a service
  // that is failing as a whole), though its writes succeed.
  void FailEveryStream() {
    std::lock_guard<std::mutex> l(mu_);
    fail_all_ = true;
  }
  // Ends the current stream.
  void EndStream() {
    std::lock_guard<std::mutex> l(mu_);
    if (!streams_.empty()) ended_.back() = true;
  }
  // The ids written on each stream, in order.
  std::vector<std::vector<std::string>> Streams() const {
    std::lock_guard<std::mutex> l(mu_);
    return streams_;
  }
  // Whether each of those writes was allowed to wait for the next (the
  // buffer hint).
  std::vector<std::vector<bool>> Held() const {
    std::lock_guard<std::mutex> l(mu_);
    return held_;
  }
  IngestClientFactory Factory() {
    return [this](std::shared_ptr<grpc::Channel>) {
      return std::unique_ptr<ingest::Ingest::StubInterface>(std::make_unique<Stub>(this));
    };
  }

 private:
  class Writer : public grpc::ClientWriterInterface<ingest::PutEventsRequest> {
   public:
    Writer(ScriptedIngest* in, size_t i) : in_(in), i_(i) {}
    bool Write(const ingest::PutEventsRequest& req, grpc::WriteOptions options) override {
      std::lock_guard<std::mutex> l(in_->mu_);
      if (in_->ended_[i_]) return false;
      in_->streams_[i_].push_back(req.event().cluster_id());
      in_->held_[i_].push_back(options.get_buffer_hint());
      if (req.event().cluster_id() == in_->refused_ && in_->refusals_left_ != 0) {
        in_->ended_[i_] = true;
        if (in_->refusals_left_ > 0) --in_->refusals_left_;
      }
      return true;
    }
    bool WritesDone() override { return true; }
    grpc::Status Finish() override {
      std::lock_guard<std::mutex> l(in_->mu_);
      return in_->ended_[i_] || in_->fail_all_
                 ? grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "refused")
                 : grpc::Status::OK;
    }

   private:
    ScriptedIngest* in_;
    size_t i_;
  };
  class Stub : public SyncIngestStub {
   public:
    explicit Stub(ScriptedIngest* in) : in_(in) {}

   private:
    grpc::ClientWriterInterface<ingest::PutEventsRequest>* PutEventsRaw(
        grpc::ClientContext*, ingest::PutEventsResponse*) override {
      std::lock_guard<std::mutex> l(in_->mu_);
      in_->streams_.emplace_back();
      in_->held_.emplace_back();
      in_->ended_.push_back(false);
      return new Writer(in_, in_->streams_.size() - 1);  // NOLINT: owned by the caller
    }
    ScriptedIngest* in_;
  };

  mutable std::mutex mu_;
  std::string refused_;
  int refusals_left_ = -1;
  bool fail_all_ = false;
  std::vector<std::vector<std::string>> streams_;
  std::vector<std::vector<bool>> held_;
  std::vector<bool> ended_;
};

using Ids = std::vector<std::string>;

constexpr char kDroppedLog[] =
    "event dropped from the replay: the control plane refused it on a stream of its own";

// The value of the replay-drop counter of `component`; -1 when absent.
double DroppedCount(prometheus::Registry& registry, const std::string& component) {
  for (const auto& family : registry.Collect()) {
    if (family.name != kReplayDroppedMetric) continue;
    for (const auto& m : family.metric) {
      if (m.label.size() == 1 && m.label[0].name == "component" && m.label[0].value == component) {
        return m.counter.value;
      }
    }
  }
  return -1;
}

// What a new stream replays after the last one ended: the requests written
// before, oldest first, within the byte bound (the oldest go first); a
// request larger than the bound empties the buffer, so no older state is
// replayed after it; ends after different requests take nothing out.
TEST_F(StreamTest, ReplayKeepsTheOrderWithinItsBound) {
  const size_t one = ReplayBuffer::Footprint(Event("a"));
  ingest::PutEventsRequest big = Event("X2");
  big.mutable_event()->set_object_json(std::string(4 * one, 'x'));
  struct Step {
    ingest::PutEventsRequest req;
    bool end_after = false;  // the service ends the stream after this send
  };
  struct Case {
    const char* name;
    size_t bound;
    std::vector<Step> steps;
    std::vector<Ids> streams;
  } cases[] = {
      {"in order",
       100 * one,
       {{Event("a")}, {Event("b"), true}, {Event("c")}},
       {{"a", "b"}, {"a", "b", "c"}}},
      {"the oldest beyond the bound go",
       3 * one,
       {{Event("a")}, {Event("b")}, {Event("c")}, {Event("d"), true}, {Event("e")}},
       {{"a", "b", "c", "d"}, {"b", "c", "d", "e"}}},
      {"a request larger than the bound empties the buffer",
       3 * one,
       {{Event("X1")}, {big, true}, {Event("e")}},
       {{"X1", "X2"}, {"e"}}},
      {"three ends in a row verify the replay with the request being sent: taken, all of it is "
       "written once more",
       100 * one,
       {{Event("a"), true}, {Event("b"), true}, {Event("c"), true}, {Event("d")}},
       {{"a"}, {"a", "b"}, {"a", "b", "c"}, {"a", "b", "c", "d"}, {"a", "b", "c", "d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedIngest in;
    StreamOptions opts = FastOptions();
    opts.ingest_client_factory = in.Factory();
    opts.replay_bytes = c.bound;
    auto s = Open(opts);
    ASSERT_TRUE(s.ok()) << s.status().message();
    for (const Step& step : c.steps) {
      ASSERT_TRUE((*s)->Send(step.req).ok());
      if (step.end_after) in.EndStream();
    }
    EXPECT_EQ(in.Streams(), c.streams);
    (*s)->Close();
  }
}

// A component that sends the same objects again and again (the health
// extension's whole state every cycle) has one event of each replayed, the
// latest, not one a send.
TEST_F(StreamTest, ANewStreamReplaysTheLatestEventOfEachObject) {
  ScriptedIngest in;
  StreamOptions opts = FastOptions();
  opts.ingest_client_factory = in.Factory();
  auto s = Open(opts);
  ASSERT_TRUE(s.ok()) << s.status().message();
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 5; ++i) {
      ingest::PutEventsRequest r = Event("o" + std::to_string(i));
      r.mutable_event()->set_object_json(R"({"metadata":{"name":"o)" + std::to_string(i) +
                                         R"("},"round":)" + std::to_string(round) + "}");
      ASSERT_TRUE((*s)->Send(r).ok());
    }
  }
  in.EndStream();
  ASSERT_TRUE((*s)->Send(Event("next")).ok());
  const auto streams = in.Streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1], (Ids{"o0", "o1", "o2", "o3", "o4", "next"}));
  (*s)->Close();
}

// A write whose sender has the next at hand may wait for it; the replay on
// a new stream and every other write go out at once.
TEST_F(StreamTest, OnlyAWriteWithMoreToFollowMayWaitForTheNext) {
  ScriptedIngest in;
  StreamOptions opts = FastOptions();
  opts.ingest_client_factory = in.Factory();
  auto s = Open(opts);
  ASSERT_TRUE(s.ok()) << s.status().message();
  const auto& bg = platform::Context::Background();
  ASSERT_TRUE((*s)->Send(bg, Event("a"), "", true).ok());
  ASSERT_TRUE((*s)->Send(bg, Event("b"), "", false).ok());
  ASSERT_TRUE((*s)->Send(Event("c")).ok());
  in.EndStream();
  ASSERT_TRUE((*s)->Send(bg, Event("d"), "", true).ok());
  EXPECT_EQ(in.Streams(), (std::vector<Ids>{{"a", "b", "c"}, {"a", "b", "c", "d"}}));
  EXPECT_EQ(in.Held(),
            (std::vector<std::vector<bool>>{{true, false, false}, {false, false, false, true}}));
  (*s)->Close();
}

// A write left waiting for a next one that never comes still reaches the
// control plane: with the quiet flush, or at the latest with Close.
TEST_F(StreamTest, AWriteWaitingForANextThatNeverComesArrives) {
  const struct {
    const char* name;
    Duration quiet_flush;
  } kCases[] = {{"quiet flush", std::chrono::milliseconds(100)}, {"close", Duration::zero()}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.Events().size();
    StreamOptions opts = FastOptions();
    opts.quiet_flush = c.quiet_flush;
    auto s = Open(opts);
    ASSERT_TRUE(s.ok()) << s.status().message();
    ASSERT_TRUE((*s)->Send(Event("first")).ok());
    ASSERT_TRUE((*s)->Send(platform::Context::Background(), Event("held"), "", true).ok());
    if (c.quiet_flush > Duration::zero()) {
      EXPECT_TRUE(server_.WaitForEvents(before + 2, std::chrono::seconds(20)));
    }
    (*s)->Close();
    const auto ids = EventIDs();
    ASSERT_EQ(ids.size(), before + 2);
    EXPECT_EQ(Ids(ids.begin() + before, ids.end()), (Ids{"first", "held"}));
  }
}

// An event the service ends the stream for is replayed on each new stream
// and ends it again; after three ends in a row the replay is verified with
// the event being sent: the group of them fails, its first half goes
// through alone and becomes the control, which is sent again once the
// refused event fails alone (the service takes events, so halving is worth
// it); the event after it is taken and becomes the control, and the
// refused event, failing alone twice around the control taken, leaves the
// replay (logged by its object, counted); the rest is written once more,
// and the events after it get through.
TEST_F(StreamTest, AnEventThatEndsEveryStreamLeavesTheReplay) {
  ScriptedIngest in;
  in.Refuse("poison");
  auto registry = std::make_shared<prometheus::Registry>();
  StreamOptions opts = FastOptions();
  opts.ingest_client_factory = in.Factory();
  opts.metrics_registry = registry;
  opts.component = "sync-agent";
  auto s = Open(opts);
  ASSERT_TRUE(s.ok()) << s.status().message();
  ingest::PutEventsRequest poison = Event("poison");
  poison.mutable_event()->set_object_json(
      R"({"kind":"ConfigMap","metadata":{"name":"p","namespace":"n1"},"data":{"k":"body-text"}})");
  ASSERT_TRUE((*s)->Send(Event("a")).ok());
  ASSERT_TRUE((*s)->Send(poison).ok());
  ASSERT_TRUE((*s)->Send(Event("b")).ok());
  ASSERT_TRUE((*s)->Send(Event("c")).ok());
  EXPECT_EQ(in.Streams(), (std::vector<Ids>{{"a", "poison"},
                                            {"a", "poison"},
                                            {"a", "poison"},
                                            {"a", "poison"},
                                            {"a"},
                                            {"poison"},
                                            {"a"},
                                            {"b"},
                                            {"b"},
                                            {"poison"},
                                            {"a", "b", "c"}}));
  auto dropped = log_.WithMessage(kDroppedLog);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].value("level", ""), "error");
  EXPECT_EQ(dropped[0].value("kind", ""), "ConfigMap");
  EXPECT_EQ(dropped[0].value("namespace", ""), "n1");
  EXPECT_EQ(dropped[0].value("name", ""), "p");
  EXPECT_EQ(log_.Text().find("body-text"), std::string::npos);
  EXPECT_EQ(DroppedCount(*registry, "sync-agent"), 1);
  (*s)->Close();
}

// A failing stream alone never costs a request: one that the service
// refuses only for a while is delivered once it takes it, and while the
// service refuses every event, so that no control can be taken, nothing is
// dropped and Send reports the end of the stream.
TEST_F(StreamTest, NothingTheServiceTakesIsDropped) {
  // Both cases begin alike: the stream that "flaky" ends, three replays,
  // then the check's group and its first half.
  auto after_the_ends = [](std::vector<Ids> rest) {
    std::vector<Ids> streams = {{"a", "flaky"}, {"a", "flaky"}, {"a", "flaky"},
                                {"a", "flaky"}, {"a"},          {"flaky"}};
    streams.insert(streams.end(), rest.begin(), rest.end());
    return streams;
  };
  struct Case {
    const char* name;
    int refusals;  // of "flaky"; -1: every time
    bool fail_all;
    bool sent;
    std::vector<Ids> streams;
  } cases[] = {
      {"refused four times, then taken", 4, false, true,
       after_the_ends({{"b"}, {"a", "flaky", "b"}})},
      // The last stream is the one opened for the next Send.
      {"every stream failing", -1, true, false, after_the_ends({{"flaky"}, {"b"}, {}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log_::testing::LogCapture log;
    ScriptedIngest in;
    in.Refuse("flaky", c.refusals);
    StreamOptions opts = FastOptions();
    opts.ingest_client_factory = in.Factory();
    // One attempt past the three ends: the verification's outcome is Send's.
    opts.send_backoff_factory = Fast(3);
    auto s = NewEventStream(platform::Context::Background(), log.logger(), reader_,
                            pelagon::NewPelagonContext(config_, nullptr, log.logger()), auth_,
                            *config_, opts);
    ASSERT_TRUE(s.ok()) << s.status().message();
    ASSERT_TRUE((*s)->Send(Event("a")).ok());
    ASSERT_TRUE((*s)->Send(Event("flaky")).ok());
    if (c.fail_all) in.FailEveryStream();
    platform::Status st = (*s)->Send(Event("b"));
    EXPECT_EQ(st.ok(), c.sent) << st.message();
    if (!c.sent) {
      EXPECT_TRUE(st.Is(platform::rpc::EndOfStream())) << st.message();
    }
    EXPECT_EQ(in.Streams(), c.streams);
    EXPECT_TRUE(log.WithMessage(kDroppedLog).empty());
    (*s)->Close();
  }
}

// Over the real stub: a client that learns of a stream's end `late` writes
// after its transport did. The writes in between succeed and send nothing,
// as the writes do that a client makes before the end reaches it.
class LateWriter : public grpc::ClientWriterInterface<ingest::PutEventsRequest> {
 public:
  LateWriter(std::unique_ptr<grpc::ClientWriterInterface<ingest::PutEventsRequest>> w, int late)
      : w_(std::move(w)), late_(late) {}
  bool Write(const ingest::PutEventsRequest& req, grpc::WriteOptions o) override {
    if (!ended_ && w_->Write(req, o)) return true;
    ended_ = true;
    return unnoticed_++ < late_;
  }
  bool WritesDone() override { return !ended_ && w_->WritesDone(); }
  grpc::Status Finish() override { return w_->Finish(); }

 private:
  std::unique_ptr<grpc::ClientWriterInterface<ingest::PutEventsRequest>> w_;
  int late_;
  bool ended_ = false;
  int unnoticed_ = 0;
};

class LateStub : public SyncIngestStub {
 public:
  LateStub(std::shared_ptr<grpc::Channel> ch, int late)
      : stub_(ingest::Ingest::NewStub(std::move(ch))), late_(late) {}

 private:
  grpc::ClientWriterInterface<ingest::PutEventsRequest>* PutEventsRaw(
      grpc::ClientContext* ctx, ingest::PutEventsResponse* resp) override {
    return new LateWriter(stub_->PutEvents(ctx, resp), late_);  // NOLINT: owned by the caller
  }
  std::unique_ptr<ingest::Ingest::Stub> stub_;
  int late_;
};

IngestClientFactory Late(int late) {
  return [late](std::shared_ptr<grpc::Channel> ch) {
    return std::unique_ptr<ingest::Ingest::StubInterface>(
        std::make_unique<LateStub>(std::move(ch), late));
  };
}

// An event of the ConfigMap n/`name`, tagged `tag`.
ingest::PutEventsRequest ConfigMap(const std::string& name, const std::string& tag,
                                   ingest::EventType type = ingest::MODIFIED) {
  ingest::PutEventsRequest r;
  auto* ev = r.mutable_event();
  ev->set_cluster_id("c1");
  ev->set_event_type(type);
  ev->mutable_resource_type()->set_version("v1");
  ev->mutable_resource_type()->set_resource("configmaps");
  ev->set_object_json(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":")" + name +
                      R"(","namespace":"n"},"data":{"tag":")" + tag + R"("}})");
  return r;
}

// The names of the ConfigMaps that reached ingest.
std::set<std::string> Arrived(const std::vector<ingest::PutEventsRequest>& events) {
  std::set<std::string> names;
  for (const auto& e : events) {
    auto obj = nlohmann::json::parse(e.event().object_json(), nullptr, false);
    if (obj.is_object() && obj["metadata"].is_object()) {
      names.insert(obj["metadata"].value("name", ""));
    }
  }
  return names;
}

// The name and the tag of a ConfigMap event; empty ones for another event.
std::pair<std::string, std::string> NameAndTag(const ingest::PutEventsRequest& e) {
  auto obj = nlohmann::json::parse(e.event().object_json(), nullptr, false);
  if (!obj.is_object() || !obj["metadata"].is_object() || !obj["data"].is_object()) return {};
  return {obj["metadata"].value("name", ""), obj["data"].value("tag", "")};
}

// The state of each object that ingest had last: its event type and tag.
std::map<std::string, std::string> LastStates(const std::vector<ingest::PutEventsRequest>& events) {
  std::map<std::string, std::string> last;
  for (const auto& e : events) {
    auto [name, tag] = NameAndTag(e);
    if (!name.empty()) last[name] = ingest::EventType_Name(e.event().event_type()) + "@" + tag;
  }
  return last;
}

// The control plane refuses every event of one of 50 objects, ending the
// stream that carries it; however late the writer learns of those ends,
// every other object reaches ingest and only the refused one is dropped.
TEST_F(StreamTest, OnlyTheEventTheControlPlaneRefusesIsDropped) {
  constexpr int kObjects = 50;
  constexpr int kRefused = 17;
  for (int late : {0, 1, 3}) {
    SCOPED_TRACE("the end learnt " + std::to_string(late) + " writes late");
    const std::string prefix = "late" + std::to_string(late) + "-";
    const std::string refused = prefix + std::to_string(kRefused);
    server_.RefuseObject("n", refused);
    platform::log_::testing::LogCapture log;
    auto registry = std::make_shared<prometheus::Registry>();
    StreamOptions opts = FastOptions();
    opts.ingest_client_factory = Late(late);
    opts.metrics_registry = registry;
    opts.component = "sync-agent";
    auto s = NewEventStream(platform::Context::Background(), log.logger(), reader_,
                            pelagon::NewPelagonContext(config_, nullptr, log.logger()), auth_,
                            *config_, opts);
    ASSERT_TRUE(s.ok()) << s.status().message();
    // A failed send is reported, and the case goes on to its checks.
    bool sending = true;
    auto send = [&](const ingest::PutEventsRequest& req) {
      platform::Status st = (*s)->Send(req);
      if (!st.ok()) ADD_FAILURE() << "send failed: " << st.message();
      sending = st.ok();
    };
    std::set<std::string> want;
    for (int i = 0; i < kObjects; ++i) {
      const std::string name = prefix + std::to_string(i);
      if (i != kRefused) want.insert(name);
      if (sending) send(ConfigMap(name, "1"));
    }
    auto missing = [&] {
      std::set<std::string> got = Arrived(server_.Events());
      std::vector<std::string> out;
      for (const auto& n : want) {
        if (got.count(n) == 0) out.push_back(n);
      }
      return out;
    };
    // A sender writes on (here one object again and again): only a write
    // learns of a stream's end.
    for (int i = 0; i < 1000 && sending && !missing().empty(); ++i) {
      send(ConfigMap(prefix + "tick", std::to_string(i)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(missing(), std::vector<std::string>());
    EXPECT_EQ(Arrived(server_.Events()).count(refused), 0u);
    EXPECT_FALSE(server_.RefusedEvents().empty());
    auto dropped = log.WithMessage(kDroppedLog);
    EXPECT_EQ(dropped.size(), 1u);
    for (const auto& d : dropped) EXPECT_EQ(d.value("name", ""), refused);
    EXPECT_EQ(DroppedCount(*registry, "sync-agent"), 1);
    (*s)->Close();
  }
}

// How long ingest may stall behind a refused event: three stream ends, each
// a reconnect (its pause and back-off are milliseconds here), then about
// log2(n) + 4 streams of the verification, each one round trip. Every
// event made after the refused one reaches ingest within kStallBound of
// being sent.
TEST_F(StreamTest, EventsAfterARefusedOneReachIngestWithinTheStallBound) {
  constexpr auto kStallBound = std::chrono::seconds(5);
  server_.RefuseObject("n", "refused");
  StreamOptions opts = FastOptions();
  opts.ingest_client_factory = Late(1);
  auto s = Open(opts);
  ASSERT_TRUE(s.ok()) << s.status().message();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE((*s)->Send(ConfigMap("before-" + std::to_string(i), "1")).ok());
  }
  ASSERT_TRUE((*s)->Send(ConfigMap("refused", "1")).ok());
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::map<std::string, Clock::time_point> sent;
  std::map<std::string, Clock::time_point> arrived;
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      const auto now = Clock::now();
      std::set<std::string> got = Arrived(server_.Events());
      {
        std::lock_guard<std::mutex> l(mu);
        for (const auto& [name, at] : sent) {
          if (got.count(name) != 0) arrived.emplace(name, now);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // A failed send is reported; the watcher is stopped all the same.
  auto send = [&](const ingest::PutEventsRequest& req) {
    platform::Status st = (*s)->Send(req);
    if (!st.ok()) ADD_FAILURE() << "send failed: " << st.message();
    return st.ok();
  };
  constexpr int kAfter = 20;
  bool sending = true;
  for (int i = 0; i < kAfter && sending; ++i) {
    const std::string name = "after-" + std::to_string(i);
    {
      std::lock_guard<std::mutex> l(mu);
      sent[name] = Clock::now();
    }
    sending = send(ConfigMap(name, "1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Writes go on until the last one arrived (or long past the bound).
  const auto give_up = Clock::now() + 4 * kStallBound;
  for (int i = 0; sending && Clock::now() < give_up; ++i) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (arrived.size() == sent.size()) break;
    }
    sending = send(ConfigMap("tick", std::to_string(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  watcher.join();
  Clock::duration longest{};
  for (const auto& [name, at] : sent) {
    auto got = arrived.find(name);
    if (got == arrived.end()) {
      ADD_FAILURE() << name << " never reached ingest";
      continue;
    }
    EXPECT_LE(got->second - at, kStallBound) << name;
    longest = std::max(longest, got->second - at);
  }
  RecordProperty(
      "longest_stall_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
  (*s)->Close();
}

TEST(StreamOptionsTest, ProductionValues) {
  struct Case {
    const char* name;
    platform::backoff::Policy got;
    Duration max_interval;
    Duration max_elapsed;
    int max_retries;
  } cases[] = {
      {"dial", kDefaultConnInitBackoff, std::chrono::seconds(15), std::chrono::minutes(5), -1},
      {"open stream", kDefaultStreamInitBackoff, std::chrono::seconds(5), std::chrono::seconds(60),
       -1},
      {"send", kDefaultSendBackoff, std::chrono::seconds(5), Duration::zero(), 5},
      {"reconnect", kDefaultReconnectBackoff, std::chrono::seconds(120), Duration::zero(), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.initial_interval, std::chrono::milliseconds(500));
    EXPECT_EQ(c.got.multiplier, 1.5);
    EXPECT_EQ(c.got.randomization, 0.25);
    EXPECT_EQ(c.got.max_interval, c.max_interval);
    EXPECT_EQ(c.got.max_elapsed, c.max_elapsed);
    EXPECT_EQ(c.got.max_retries, c.max_retries);
  }
  // Six sends in a row failing wait about 0.5 + 0.75 + 1.1 + 1.7 + 2.5 s.
  EXPECT_EQ(kDefaultSendBackoff.Interval(4),
            std::chrono::duration_cast<Duration>(std::chrono::microseconds(2531250)));
  StreamOptions o;
  EXPECT_EQ(o.reconnect_pause_max, std::chrono::seconds(5));
  EXPECT_EQ(o.write_timeout, std::chrono::seconds(30));
  EXPECT_EQ(o.replay_bytes, size_t{4} << 20);
  EXPECT_EQ(o.replay_max_ends, 3);
  EXPECT_EQ(o.quiet_flush, std::chrono::seconds(1));
}

// A control plane that keeps the connection alive but reads nothing must not
// hold a Send for ever: each write is bounded, the stream counts as broken,
// is reconnected, and Send gives up after its six attempts.
TEST_F(StreamTest, StalledControlPlaneBoundsEachWrite) {
  StreamOptions opts = FastOptions();
  opts.write_timeout = std::chrono::milliseconds(300);
  auto s = Open(opts);
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_TRUE((*s)->Send(Event("before")).ok());
  ASSERT_TRUE(server_.WaitForEvents(1, std::chrono::seconds(10)));
  server_.SetStallReads(true);

  ingest::PutEventsRequest big = Event("big");
  big.mutable_event()->set_object_json(std::string(1 << 20, 'x'));
  std::atomic<bool> done{false};
  platform::Status failed;
  int sent = 0;
  std::thread sender([&] {
    // The window is used up after a few megabytes at most.
    for (; sent < 64; ++sent) {
      platform::Status st = (*s)->Send(big);
      if (!st.ok()) {
        failed = st;
        break;
      }
    }
    done = true;
  });
  const bool returned =
      platform::testing::Eventually([&] { return done.load(); }, std::chrono::seconds(30));
  if (!returned) (*s)->Close();  // lets the sender go so that the test fails, not hangs
  sender.join();
  ASSERT_TRUE(returned) << "a Send stayed blocked on the stalled stream";
  EXPECT_LT(sent, 64);
  EXPECT_EQ(failed.message(), "event write made no progress within 300ms");
  EXPECT_GE(log_.WithMessage("error while sending event").size(), 6u);
  EXPECT_FALSE(log_.WithMessage("successfully reconnected... ").empty());

  // Once the control plane reads again, the repaired stream carries events.
  server_.SetStallReads(false);
  const size_t before = server_.Events().size();
  ASSERT_TRUE((*s)->Send(Event("after")).ok());
  ASSERT_TRUE(server_.WaitForEvents(before + 1, std::chrono::seconds(10)));
  platform::testing::Eventually([&] { return EventIDs().back() == "after"; },
                                std::chrono::seconds(10));
  EXPECT_EQ(EventIDs().back(), "after");
  (*s)->Close();
}

// The last lines the stream logged, to tell a failure's story.
std::string LogTail(const platform::log_::testing::LogCapture& log) {
  constexpr size_t kTail = 16 << 10;
  const std::string text = log.Text();
  return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

// Sends changes of ConfigMaps and remembers the final state of each, to
// see whether ingest has them all.
class FinalStates {
 public:
  FinalStates(Stream* stream, const test::controlplane::ControlPlaneServer* cp)
      : stream_(stream), cp_(cp) {}
  // Sends a change; its outcome does not matter, only what ingest ends with.
  void Send(const std::string& name, const std::string& tag,
            ingest::EventType type = ingest::MODIFIED) {
    (void)stream_->Send(ConfigMap(name, tag, type));
    want_[name] = ingest::EventType_Name(type) + "@" + tag;
  }
  // The objects whose final state ingest does not have.
  std::vector<std::string> Missing() const {
    const auto got = LastStates(cp_->Events());
    std::vector<std::string> out;
    for (const auto& [name, state] : want_) {
      auto it = got.find(name);
      if (it == got.end() || it->second != state) out.push_back(name);
    }
    return out;
  }
  // Writes a change of `tick` every 10 ms (when `write`), as a busy sender
  // does, until ingest has every final state or `limit` has passed; the
  // time that took.
  std::chrono::milliseconds Settle(const std::string& tick, std::chrono::seconds limit,
                                   bool write = true) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; !Missing().empty() && std::chrono::steady_clock::now() - start < limit; ++i) {
      if (write) (void)stream_->Send(ConfigMap(tick, std::to_string(i)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

 private:
  Stream* stream_;
  const test::controlplane::ControlPlaneServer* cp_;
  std::map<std::string, std::string> want_;
};

// A control plane whose front end is up and whose store is down answers an
// empty stream OK and ends every stream that carries an event at its first.
// Whatever the status, nothing is dropped: for one that says the service
// cannot take events the replay is kept whole, and for one that might be
// about the event the control is refused too. Once the store is back, the
// final state of every object reaches ingest, deletions included.
TEST_F(StreamTest, NoEventIsDroppedWhileTheStoreIsDown) {
  constexpr int kObjects = 40;
  constexpr auto kOutage = std::chrono::seconds(3);
  for (grpc::StatusCode code :
       {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::PERMISSION_DENIED,
        grpc::StatusCode::UNAUTHENTICATED, grpc::StatusCode::RESOURCE_EXHAUSTED,
        grpc::StatusCode::INTERNAL, grpc::StatusCode::INVALID_ARGUMENT}) {
    const std::string prefix = platform::rpc::CodeName(code) + "-";
    SCOPED_TRACE(prefix);
    platform::log_::testing::LogCapture log;
    auto registry = std::make_shared<prometheus::Registry>();
    StreamOptions opts = FastOptions();
    opts.ingest_client_factory = Late(1);
    opts.metrics_registry = registry;
    opts.component = "sync-agent";
    auto s = NewEventStream(platform::Context::Background(), log.logger(), reader_,
                            pelagon::NewPelagonContext(config_, nullptr, log.logger()), auth_,
                            *config_, opts);
    ASSERT_TRUE(s.ok()) << s.status().message();
    FinalStates states(s->get(), &server_);
    for (int i = 0; i < kObjects; ++i) states.Send(prefix + std::to_string(i), "0", ingest::ADDED);
    states.Settle(prefix + "tick", std::chrono::seconds(20));
    ASSERT_EQ(states.Missing(), std::vector<std::string>());

    // Changes as fast as the sender can make them in the outage's first
    // second, every fifth a deletion, then none until the store is back.
    server_.SetStoreDown(grpc::Status(code, "store down"));
    const auto down = std::chrono::steady_clock::now();
    int changes = 0;
    for (; std::chrono::steady_clock::now() - down < std::chrono::seconds(1); ++changes) {
      states.Send(prefix + std::to_string(changes % kObjects), std::to_string(changes + 1),
                  changes % 5 == 4 ? ingest::DELETED : ingest::MODIFIED);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_until(down + kOutage);
    server_.SetStoreDown(grpc::Status::OK);
    const auto recovery = states.Settle(prefix + "tick", std::chrono::seconds(30));
    EXPECT_EQ(states.Missing(), std::vector<std::string>());
    EXPECT_TRUE(log.WithMessage(kDroppedLog).empty());
    EXPECT_EQ(DroppedCount(*registry, "sync-agent"), 0);
    RecordProperty(prefix + "changes", std::to_string(changes));
    RecordProperty(prefix + "missing", std::to_string(states.Missing().size()));
    RecordProperty(prefix + "dropped", std::to_string(log.WithMessage(kDroppedLog).size()));
    RecordProperty(prefix + "recovery_ms", std::to_string(recovery.count()));
    (*s)->Close();
  }
}

// Ingest never has an older state of an object after a newer one: an
// object made, deleted and made again is replayed by its latest state
// alone on each new stream, not behind its old deletion.
TEST_F(StreamTest, AnObjectsStatesReachIngestInTheOrderMade) {
  auto s = Open();
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_TRUE((*s)->Send(ConfigMap("x", "1", ingest::ADDED)).ok());
  ASSERT_TRUE((*s)->Send(ConfigMap("x", "2", ingest::DELETED)).ok());
  ASSERT_TRUE((*s)->Send(ConfigMap("x", "3", ingest::ADDED)).ok());
  auto streams = [&] {
    size_t n = 0;
    for (const auto& c : server_.Calls()) n += c.method == test::controlplane::kPutEventsMethod;
    return n;
  };
  for (int end = 0; end < 4; ++end) {
    const size_t before = streams();
    server_.EndStreams();
    // Only a write notices the end; the tick shows the new stream's replay
    // has been read.
    const std::string tick = "tick" + std::to_string(end);
    for (int i = 0; i < 500; ++i) {
      (void)(*s)->Send(ConfigMap("tick", tick));
      if (streams() > before && LastStates(server_.Events())["tick"] == "MODIFIED@" + tick) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<std::string> tags;
  for (const auto& e : server_.Events()) {
    auto [name, tag] = NameAndTag(e);
    if (name == "x") tags.push_back(tag);
  }
  EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end())) << ::testing::PrintToString(tags);
  EXPECT_EQ(LastStates(server_.Events())["x"], "ADDED@3");
  (*s)->Close();
}

// A control plane too slow to answer the whole replay within the answer's
// time-out is verified in groups it answers in time: an event made after
// its streams ended still reaches ingest, and nothing is dropped.
TEST_F(StreamTest, ASlowControlPlaneIsVerifiedInGroupsItAnswersInTime) {
  constexpr int kObjects = 300;
  StreamOptions opts = FastOptions();
  opts.close_timeout = std::chrono::seconds(1);
  opts.replay_max_ends = 0;
  auto s = Open(opts);
  ASSERT_TRUE(s.ok()) << s.status().message();
  FinalStates states(s->get(), &server_);
  for (int i = 0; i < kObjects; ++i) states.Send("slow-" + std::to_string(i), "1");
  states.Settle("tick", std::chrono::seconds(20), false);
  ASSERT_EQ(states.Missing(), std::vector<std::string>());
  // 4 ms an event: the replay takes about 1.2 s to read.
  server_.SetReadDelay(std::chrono::milliseconds(4));
  const auto slow = std::chrono::steady_clock::now();
  server_.EndStreams();
  states.Send("after", "1");
  states.Settle("tick", std::chrono::seconds(30));
  const auto recovery = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - slow);
  EXPECT_EQ(states.Missing(), std::vector<std::string>());
  EXPECT_TRUE(log_.WithMessage(kDroppedLog).empty());
  RecordProperty("missing", std::to_string(states.Missing().size()));
  RecordProperty("dropped", std::to_string(log_.WithMessage(kDroppedLog).size()));
  RecordProperty("recovery_ms", std::to_string(recovery.count()));
  server_.SetReadDelay(std::chrono::microseconds(0));
  (*s)->Close();
}

// A control plane that answers OK before it has read every event of a
// stream (a stream ended by age or count, a draining server) loses none:
// what a verification's stream was answered for stays in the replay and is
// written once more. The events wait in the replay through an outage, and
// the first stream to carry events afterwards, the check's, is answered
// with two of them read.
TEST_F(StreamTest, AnAnswerBeforeEveryEventWasReadLosesNone) {
  StreamOptions opts = FastOptions();
  opts.replay_max_ends = 0;
  auto s = Open(opts);
  ASSERT_TRUE(s.ok()) << s.status().message();
  FinalStates states(s->get(), &server_);
  server_.SetStoreDown(grpc::Status(grpc::StatusCode::UNAVAILABLE, "store down"));
  for (int i = 0; i < 20; ++i) states.Send("early-" + std::to_string(i), "1");
  // Until the stream is seen to have ended: a slow server may read the
  // first stream's events only after the outage, which is not this fault.
  for (int i = 0; i < 1000 && log_.WithMessage("successfully reconnected... ").empty(); ++i) {
    states.Send("early-19", "1");
  }
  server_.AnswerEarly(2, 1);
  server_.SetStoreDown(grpc::Status::OK);
  states.Settle("tick", std::chrono::seconds(20));
  EXPECT_EQ(states.Missing(), std::vector<std::string>()) << LogTail(log_);
  EXPECT_TRUE(log_.WithMessage(kDroppedLog).empty());
  (*s)->Close();
}

// On a quiet cluster nothing more is written after the events that follow
// a refused one; the stream's end is noticed all the same, the refused
// event is dropped, and the others reach ingest.
TEST_F(StreamTest, TheLastEventsOfAQuietClusterArriveWithoutAnotherWrite) {
  server_.RefuseObject("n", "quiet-refused");
  StreamOptions opts = FastOptions();
  opts.quiet_flush = std::chrono::milliseconds(200);
  // Every write after the refused one succeeds, as writes do before the
  // end reaches the client.
  opts.ingest_client_factory = Late(3);
  auto s = Open(opts);
  ASSERT_TRUE(s.ok()) << s.status().message();
  FinalStates states(s->get(), &server_);
  for (int i = 0; i < 5; ++i) states.Send("before-" + std::to_string(i), "1");
  ASSERT_TRUE((*s)->Send(ConfigMap("quiet-refused", "1")).ok());
  for (int i = 0; i < 3; ++i) states.Send("after-" + std::to_string(i), "1");
  const auto arrival = states.Settle("tick", std::chrono::seconds(20), false);
  EXPECT_EQ(states.Missing(), std::vector<std::string>());
  // The refused one is judged once the others went through.
  platform::testing::Eventually([&] { return !log_.WithMessage(kDroppedLog).empty(); },
                                std::chrono::seconds(20));
  EXPECT_EQ(log_.WithMessage(kDroppedLog).size(), 1u);
  RecordProperty("arrival_ms", std::to_string(arrival.count()));
  (*s)->Close();
}

// A quiet cluster's last change made while the store is down, a deletion,
// reaches ingest once the store is back, with nothing more written: the
// flusher sees the stream's end and goes on trying the replay.
TEST_F(StreamTest, AQuietClustersLastChangeInAnOutageArrivesOnceTheStoreIsBack) {
  StreamOptions opts = FastOptions();
  opts.quiet_flush = std::chrono::milliseconds(100);
  auto s = Open(opts);
  ASSERT_TRUE(s.ok()) << s.status().message();
  FinalStates states(s->get(), &server_);
  states.Send("gone", "1", ingest::ADDED);
  states.Settle("tick", std::chrono::seconds(20), false);
  ASSERT_EQ(states.Missing(), std::vector<std::string>());
  auto streams = [&] {
    size_t n = 0;
    for (const auto& c : server_.Calls()) n += c.method == test::controlplane::kPutEventsMethod;
    return n;
  };
  const size_t before = streams();
  server_.SetStoreDown(grpc::Status(grpc::StatusCode::UNAVAILABLE, "store down"));
  states.Send("gone", "2", ingest::DELETED);
  // The outage lasts until the flusher's replay has been refused on two
  // new streams: it keeps trying with nothing more written.
  ASSERT_TRUE(platform::testing::Eventually([&] { return streams() >= before + 2; },
                                            std::chrono::seconds(20)));
  server_.SetStoreDown(grpc::Status::OK);
  const auto arrival = states.Settle("tick", std::chrono::seconds(40), false);
  EXPECT_EQ(states.Missing(), std::vector<std::string>());
  EXPECT_TRUE(log_.WithMessage(kDroppedLog).empty());
  RecordProperty("arrival_ms", std::to_string(arrival.count()));
  (*s)->Close();
}

}  // namespace
}  // namespace agent::pkg::event::stream
