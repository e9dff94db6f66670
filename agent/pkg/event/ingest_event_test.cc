// The ingest event as each sender builds it: the fields, the object's
// encoding, the sent time, and an object the encoding refuses.

#include "agent/pkg/event/ingest_event.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::pkg::event {
namespace {

using nlohmann::json;

// A time of whole seconds, its nanos left at zero, so that comparing seconds() compares the whole
// value.
google::protobuf::Timestamp At(int64_t seconds) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  return t;
}

// Builds one object with each sender's options by both routes, Unstamped followed by Stamp and
// Request alone, and expects the same event from either, the value of the sent time aside.
TEST(IngestEventBuilderTest, EachSendersEvent) {
  const json object = {
      {"metadata", {{"name", "a<b>&c"}}}, {"kind", "Widget"}, {"apiVersion", "v1"}};
  const std::string go =
      R"({"apiVersion":"v1","kind":"Widget","metadata":{"name":"a\u003cb\u003e\u0026c"}})";
  const std::string plain = R"({"apiVersion":"v1","kind":"Widget","metadata":{"name":"a<b>&c"}})";
  struct Case {
    const char* sender;
    IngestEventOptions options;
    ingest::EventType type;
    std::string object_json;
    bool sent_time;
  };
  const Case cases[] = {
      {"sync agent", SyncAgentEvents(), ingest::RESYNC, go, true},
      {"health extension", HealthEvents(), ingest::LISTED, plain, true},
      {"agent handler", AgentHandlerEvents(), ingest::MODIFIED, plain, false},
  };
  const platform::kube::GroupVersionResource gvr{"example.io", "v1alpha1", "widgets"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    IngestEventOptions options = c.options;
    int clock_reads = 0;
    // Replaces the clock and leaves the sender's other options as they are. Each read gives a
    // later second, 1700000001 first, so a sent time tells which read produced it.
    options.now = [&] { return At(1700000000 + ++clock_reads); };
    IngestEventBuilder builder(options);

    // Unstamped: no cluster id, and the clock is not read before hand-over.
    auto body = builder.Unstamped(gvr, c.type, object);
    ASSERT_TRUE(body.ok()) << body.status().message();
    EXPECT_EQ(body->cluster_id(), "");
    EXPECT_FALSE(body->has_agent_sent_time());
    EXPECT_EQ(clock_reads, 0);
    builder.Stamp(*body, "rid:1");

    // Request stamps by itself, so for a sender with a sent time this is the second clock read.
    auto req = builder.Request("rid:1", gvr, c.type, object);
    ASSERT_TRUE(req.ok()) << req.status().message();
    for (const ingest::Event* e :
         std::initializer_list<const ingest::Event*>{&*body, &req->event()}) {
      EXPECT_EQ(e->cluster_id(), "rid:1");
      EXPECT_EQ(e->resource_type().group(), "example.io");
      EXPECT_EQ(e->resource_type().version(), "v1alpha1");
      EXPECT_EQ(e->resource_type().resource(), "widgets");
      EXPECT_EQ(e->event_type(), c.type);
      EXPECT_EQ(e->object_json(), c.object_json);
      EXPECT_EQ(e->has_agent_sent_time(), c.sent_time);
      // Nothing else is set.
      EXPECT_FALSE(e->has_ingest_received_time());
      EXPECT_FALSE(e->has_watch_received_time());
      EXPECT_EQ(e->cluster_uid(), "");
    }
    if (c.sent_time) {
      EXPECT_EQ(body->agent_sent_time().seconds(), 1700000001);
      EXPECT_EQ(req->event().agent_sent_time().seconds(), 1700000002);
    }
    // One read for Stamp and one for Request; a sender without a sent time must not read the clock
    // at all.
    EXPECT_EQ(clock_reads, c.sent_time ? 2 : 0);

    // JSON written already goes in as it is.
    auto written = builder.Request("rid:1", gvr, c.type, std::string(R"({"b":1,"a":"<"})"));
    // The keys stay unsorted and "<" stays unescaped even with the sync agent's options, whose
    // encoding would change both.
    EXPECT_EQ(written.event().object_json(), R"({"b":1,"a":"<"})");
    EXPECT_EQ(written.event().cluster_id(), "rid:1");
    EXPECT_EQ(written.event().has_agent_sent_time(), c.sent_time);
  }
}

TEST(IngestEventBuilderTest, AStringThatIsNotUtf8) {
  // The byte 0xff occurs nowhere in valid UTF-8, so the string is invalid whatever stands around
  // it.
  const json object = {{"name", std::string("bad\xff")}};
  const platform::kube::GroupVersionResource gvr{"", "v1", "configmaps"};
  // Go's encoding writes the byte as U+FFFD.
  auto go = IngestEventBuilder(SyncAgentEvents()).Request("rid", gvr, ingest::ADDED, object);
  ASSERT_TRUE(go.ok()) << go.status().message();
  // The replacement is itself written as an escape, six ASCII characters, not as the three UTF-8
  // bytes of U+FFFD.
  EXPECT_EQ(go->event().object_json(), "{\"name\":\"bad\\ufffd\"}");
  // The JSON library's refuses it: an error, not a throw.
  auto plain =
      IngestEventBuilder(AgentHandlerEvents()).Request("uid", gvr, ingest::MODIFIED, object);
  ASSERT_FALSE(plain.ok());
  // Matches a part of the text only, since the wording is the JSON library's.
  EXPECT_NE(plain.status().message().find("UTF-8"), std::string::npos) << plain.status().message();
}

}  // namespace
}  // namespace agent::pkg::event
