#include "agent/pkg/event/stream/replay_verifier.h"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agent/pkg/event/stream/stream_errors.h"
#include "platform/log/testing/log_capture.h"
#include "platform/rpc/call.h"

namespace agent::pkg::event::stream {
namespace {

using platform::Status;

// The state `tag` of the ConfigMap `name`.
ingest::PutEventsRequest Obj(const std::string& name, const std::string& tag = "1") {
  ingest::PutEventsRequest r;
  auto* ev = r.mutable_event();
  ev->set_cluster_id("c1");
  ev->mutable_resource_type()->set_version("v1");
  ev->mutable_resource_type()->set_resource("configmaps");
  ev->set_object_json(R"({"data":{"tag":")" + tag + R"("},"metadata":{"name":")" + name +
                      R"(","namespace":"n"}})");
  return r;
}

// "name@tag" of a request made by Obj.
std::string Label(const ingest::PutEventsRequest& r) {
  const std::string& j = r.event().object_json();
  auto field = [&](const std::string& key) {
    const size_t at = j.find("\"" + key + "\":\"") + key.size() + 4;
    return j.substr(at, j.find('"', at) - at);
  };
  return field("name") + "@" + field("tag");
}

// A service behind streams of their own, by rule: it refuses a stream
// that carries a refused object, answers only groups up to a size in time,
// and may say it cannot take events now.
class FakeService : public IsolatedStreams {
 public:
  std::set<std::string> refused;
  size_t answers_up_to = SIZE_MAX;
  grpc::StatusCode refusal = grpc::StatusCode::INVALID_ARGUMENT;
  // From this stream on (counted from 0) every stream is refused.
  size_t refuses_all_from = SIZE_MAX;
  // What each stream carried ("name@tag"), in order.
  std::vector<std::vector<std::string>> streams;

  platform::Result<Outcome> RunIsolated(const platform::Context& op,
                                        const std::function<void(const WriteFn&)>& body) override {
    if (op.Done()) return op.Err();
    std::vector<std::string> got;
    bool refuse = streams.size() >= refuses_all_from;
    body([&](const ingest::PutEventsRequest& req) {
      got.push_back(Label(req));
      if (refused.count(Label(req).substr(0, Label(req).find('@'))) > 0) refuse = true;
      return true;
    });
    const size_t n = got.size();
    streams.push_back(std::move(got));
    Outcome o;
    o.written = true;
    o.answered = n <= answers_up_to;
    o.status = refuse ? grpc::Status(refusal, "refused") : grpc::Status::OK;
    return o;
  }
};

class ReplayVerifierTest : public ::testing::Test {
 protected:
  // Fills the replay with objects o0..o<n-1>.
  void Fill(int n) {
    for (int i = 0; i < n; ++i) replay_.Add(Obj("o" + std::to_string(i)), seq_++);
  }
  // Starts a case: a replay of objects o0..o<n-1> and a service set up
  // by `configure`; returns the dropped count so far.
  double Start(int n, const std::function<void(FakeService&)>& configure) {
    replay_.Clear();
    service_ = FakeService();
    configure(service_);
    Fill(n);
    return dropped_.Value();
  }
  std::vector<std::string> Kept() {
    std::vector<std::string> out;
    EXPECT_TRUE(replay_
                    .ForEach([&](const ingest::PutEventsRequest& r, uint64_t) {
                      out.push_back(Label(r));
                      return Status();
                    })
                    .ok());
    return out;
  }
  std::vector<std::string> AllBut(int n, std::set<std::string> gone) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      const std::string name = "o" + std::to_string(i);
      if (gone.count(name) == 0) out.push_back(name + "@1");
    }
    return out;
  }

  platform::log_::testing::LogCapture log_;
  ReplayBuffer replay_{1 << 20};
  uint64_t seq_ = 0;
  FakeService service_;
  prometheus::Registry registry_;
  prometheus::Counter& dropped_ =
      prometheus::BuildCounter().Name("dropped").Register(registry_).Add({});
  ReplayVerifier verifier_{log_.logger(), replay_, service_, std::chrono::seconds(1), &dropped_};
};

TEST_F(ReplayVerifierTest, DropsOnlyWhatTheServiceProvesItRefuses) {
  struct Case {
    const char* name;
    std::set<std::string> refused;
    size_t answers_up_to;
  } cases[] = {
      {"everything taken goes on one stream", {}, SIZE_MAX},
      {"one refused request among many", {"o11"}, SIZE_MAX},
      {"the first request refused", {"o0"}, SIZE_MAX},
      {"two refused requests in different halves", {"o2", "o13"}, SIZE_MAX},
      {"a slow service answers only small groups, and one request is refused", {"o5"}, 3},
  };
  constexpr int kReplayed = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = Start(kReplayed, [&](FakeService& s) {
      s.refused = c.refused;
      s.answers_up_to = c.answers_up_to;
    });
    ReplayVerifier verifier(log_.logger(), replay_, service_, std::chrono::seconds(1), &dropped_);
    ASSERT_TRUE(verifier.Verify(platform::Context::Background(), 3).ok());
    EXPECT_EQ(Kept(), AllBut(kReplayed, c.refused));
    EXPECT_EQ(dropped_.Value() - before, static_cast<double>(c.refused.size()));
    if (c.refused.empty()) {
      EXPECT_EQ(service_.streams.size(), 1u);
    }
    if (c.refused.size() == 1 && c.answers_up_to == SIZE_MAX) {
      // One or two streams a halving, and four to judge the suspect.
      EXPECT_LE(service_.streams.size(), 2 * std::log2(kReplayed) + 4);
    }
    // A group left unanswered is halved for the rest of the check, never
    // tried again at its size.
    size_t unanswered = 0;
    for (const auto& stream : service_.streams) unanswered += stream.size() > c.answers_up_to;
    EXPECT_LE(unanswered, std::log2(kReplayed));
  }
}

TEST_F(ReplayVerifierTest, DropsNothingWhenTheServiceCannotJudge) {
  struct Case {
    const char* name;
    int replayed;
    std::set<std::string> refused;
    grpc::StatusCode refusal;
    size_t answers_up_to;
    size_t refuses_all_from;
    bool timed_out;
  } cases[] = {
      {"a service that takes nothing",
       8,
       {},
       grpc::StatusCode::INVALID_ARGUMENT,
       SIZE_MAX,
       0,
       false},
      {"a lone refused request, nothing taken to judge it by",
       1,
       {"o0"},
       grpc::StatusCode::INVALID_ARGUMENT,
       SIZE_MAX,
       SIZE_MAX,
       false},
      {"a status that says it cannot take events now",
       8,
       {"o3"},
       grpc::StatusCode::UNAVAILABLE,
       SIZE_MAX,
       SIZE_MAX,
       false},
      {"the call cut", 8, {"o3"}, grpc::StatusCode::CANCELLED, SIZE_MAX, SIZE_MAX, false},
      {"no answer even to one request", 8, {}, grpc::StatusCode::OK, 0, SIZE_MAX, true},
      // The first half goes through, then the service refuses everything,
      // the control included.
      {"the control refused", 8, {"o6"}, grpc::StatusCode::INVALID_ARGUMENT, SIZE_MAX, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double before = Start(c.replayed, [&](FakeService& s) {
      s.refused = c.refused;
      s.refusal = c.refusal;
      s.answers_up_to = c.answers_up_to;
      s.refuses_all_from = c.refuses_all_from;
    });
    ReplayVerifier verifier(log_.logger(), replay_, service_, std::chrono::seconds(1), &dropped_);
    Status st = verifier.Verify(platform::Context::Background(), 3);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.Find<WriteTimeoutError>() != nullptr, c.timed_out) << st.message();
    if (!c.timed_out) {
      EXPECT_TRUE(st.Is(platform::rpc::EndOfStream())) << st.message();
    }
    EXPECT_EQ(Kept(), AllBut(c.replayed, {}));
    EXPECT_EQ(dropped_.Value(), before);
    // A service that refuses everything is given up on after a bounded
    // number of streams, not one per request and more.
    EXPECT_LE(service_.streams.size(), 2 * ReplayVerifier::kMaxSuspectsUnjudged);
  }
}

TEST_F(ReplayVerifierTest, AnEndedVerificationSendsNothingMore) {
  Fill(8);
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  EXPECT_FALSE(verifier_.Verify(ctx, 3).ok());
  EXPECT_TRUE(service_.streams.empty());
  EXPECT_EQ(Kept(), AllBut(8, {}));
}

TEST_F(ReplayVerifierTest, AControlOfAnObjectKeptSinceIsNeverSentAgain) {
  // The first verification takes everything: the last request, o3@1,
  // becomes the control.
  Fill(4);
  ASSERT_TRUE(verifier_.Verify(platform::Context::Background(), 3).ok());
  // A newer state of o3 is kept; then a refused request needs judging.
  const ingest::PutEventsRequest newer = Obj("o3", "2");
  verifier_.Superseded(newer, "");
  replay_.Add(newer, seq_++);
  replay_.Add(Obj("bad"), seq_++);
  service_ = FakeService();
  service_.refused = {"bad"};
  ASSERT_TRUE(verifier_.Verify(platform::Context::Background(), 3).ok());
  for (const auto& s : service_.streams) {
    for (const auto& label : s) EXPECT_NE(label, "o3@1");
  }
  EXPECT_EQ(Kept(), (std::vector<std::string>{"o0@1", "o1@1", "o2@1", "o3@2"}));
}

}  // namespace
}  // namespace agent::pkg::event::stream
