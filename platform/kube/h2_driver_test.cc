// GET streams over HTTP/2 against a scripted server
// (testing/scripted_server.h): where the server takes HTTP/2 and where it
// does not, the TLS settings of each configuration, a flow-control window
// for each stream, and the streams the server did not process sent again.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/kube/testing/scripted_server.h"
#include "platform/kube/transport.h"
#include "test/controlplane/certs.h"

namespace platform::kube {
namespace {

using namespace std::chrono_literals;
using testing::LineNumber;
using testing::Lines;
using testing::Script;
using testing::ScriptedServer;
using testing::Watch;
using testing::WatchScript;
// Streams go over HTTP/2 where the server takes it, sharing a connection;
// where it refuses, over HTTP/1.1, and the refusal is remembered.
TEST(H2DriverTest, StreamsTakeHttp2WhereOfferedAndHttp1WhereRefused) {
  struct Case {
    bool h2_streams;
    // What each stream brings first, in order.
    std::vector<std::string> lines;
    int refused;
    int h2_gets;
  };
  const Case cases[] = {
      {false, {"{\"n\":0}", "{\"n\":1}"}, 1, 0},
      {true, {"{\"n\":0}", "{\"n\":1}"}, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h2_streams ? "server takes HTTP/2" : "server refuses HTTP/2");
    Script script;
    script.watch_body = "{\"n\":0}\n{\"n\":1}\n";
    script.h2_streams = c.h2_streams;
    ScriptedServer server(script);
    auto transport = Transport::New(server.Config());
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [ctx, stop] = WithTimeout(Context::Background(), 30s);
    for (int i = 0; i < 3; ++i) {
      auto s = (*transport)->Stream(ctx, Watch());
      ASSERT_TRUE(s.ok()) << s.status().message();
      auto code = (*s)->WaitHead();
      ASSERT_TRUE(code.ok()) << code.status().message();
      EXPECT_EQ(*code, 200);
      for (const std::string& want : c.lines) {
        auto line = (*s)->ReadLine();
        ASSERT_TRUE(line.ok()) << line.status().message();
        ASSERT_TRUE(line->has_value());
        EXPECT_EQ(**line, want);
      }
    }
    EXPECT_EQ(server.refused_h2(), c.refused);
    EXPECT_EQ(server.h2_gets(), c.h2_gets);
    // Over HTTP/2 the three share one connection.
    if (c.h2_streams) {
      EXPECT_EQ(server.PeerPorts().size(), 1u);
    }
    stop();
  }
}

// The TLS settings of the HTTP/2 streams are shared between transports of
// the same roots and key pair only: one that trusts other roots is refused
// by the same server, before and after one that trusts its own.
TEST(H2DriverTest, Http2StreamsTrustTheirOwnConfigurationsRoots) {
  Script script;
  script.watch_body = "{\"n\":0}\n";
  script.h2_streams = true;
  ScriptedServer server(script);
  ClientConfig other = server.Config();
  other.ca_data = test::controlplane::TestCA("other").root().cert_pem;
  const struct {
    const char* name;
    ClientConfig config;
    bool streams;
  } cases[] = {
      {"own roots", server.Config(), true},
      {"other roots", other, false},
      {"own roots again", server.Config(), true},
  };
  for (const auto& c : cases) {
    auto transport = Transport::New(c.config);
    ASSERT_TRUE(transport.ok()) << c.name << ": " << transport.status().message();
    auto [ctx, stop] = WithTimeout(Context::Background(), 30s);
    auto s = (*transport)->Stream(ctx, Watch());
    Result<int> code = s.ok() ? (*s)->WaitHead() : Result<int>(s.status());
    EXPECT_EQ(code.ok() && *code == 200, c.streams)
        << c.name << ": " << (code.ok() ? std::to_string(*code) : code.status().message());
    stop();
  }
  EXPECT_EQ(server.h2_gets(), 2);
}

// Over HTTP/2 a stream nobody reads stops alone: the server may send it no
// more than the pause bound and one flow-control window, while a stream
// beside it on the same connection brings its whole body; read at last, the
// stalled one brings its body whole and in order.
TEST(H2DriverTest, AStalledHttp2StreamStopsOnlyItself) {
  constexpr int kLines = 24 << 10;
  Script script = WatchScript(Lines(0, kLines, 1024));
  script.h2_streams = true;
  ScriptedServer server(script);
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx, stop] = WithTimeout(Context::Background(), 60s);
  auto stalled = (*transport)->Stream(ctx, Watch());
  ASSERT_TRUE(stalled.ok()) << stalled.status().message();
  ASSERT_TRUE((*stalled)->WaitHead().ok());
  auto live = (*transport)->Stream(ctx, Watch());
  ASSERT_TRUE(live.ok()) << live.status().message();
  auto read_all = [&](HttpStream& s) {
    for (int i = 0; i < kLines; ++i) {
      auto line = s.ReadLine();
      ASSERT_TRUE(line.ok()) << line.status().message();
      ASSERT_TRUE(line->has_value());
      ASSERT_EQ(LineNumber(**line), i);
    }
  };
  read_all(**live);
  const std::vector<size_t> sent = server.StreamedBytes();
  ASSERT_EQ(sent.size(), 2u);
  // The pause bound (8 MiB unread), one window (1 MiB) and one frame.
  EXPECT_LE(sent[0], size_t{9 << 20} + 16384);
  EXPECT_EQ(sent[1], script.watch_body.size());
  EXPECT_EQ(server.PeerPorts().size(), 1u);
  read_all(**stalled);
  stop();
}

// HTTP/2 streams the server did not process are sent again, on another
// connection, a bounded number of times; one whose head has arrived is not.
// Before the server's first SETTINGS a connection carries one stream, and
// those beyond its limit go on connections of their own: none is refused.
TEST(H2DriverTest, StreamsTheServerDidNotProcessAreSentAgain) {
  struct Case {
    const char* name;
    uint32_t max_streams;
    int refuse_gets;
    int goaway_connections;
    bool refuse_after_head;
    // Watches started together.
    int streams;
    // What every watch ends with: its lines when empty.
    std::string error;
    // The GETs the server sees (0: any), and the connections left open.
    int gets;
    size_t connections;
  };
  const Case cases[] = {
      {"a first SETTINGS of one stream", 1, 0, 0, false, 4, "", 4, 4},
      {"GOAWAY below every stream, twice", 0, 0, 2, false, 4, "", 0, 0},
      {"REFUSED_STREAM fewer times than the bound", 0, 4, 0, false, 4, "", 8, 0},
      {"REFUSED_STREAM every time", 0, 1000, 0, false, 1,
       "the server refused the stream 5 times before processing it (last: REFUSED_STREAM)", 5, 0},
      {"GOAWAY below the stream every time", 0, 0, 1000, false, 1,
       "the server refused the stream 5 times before processing it (last: GOAWAY with last "
       "stream 0)",
       5, 0},
      {"REFUSED_STREAM after the head", 0, 0, 0, true, 1,
       "the server reset the stream (REFUSED_STREAM)", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = WatchScript("{\"n\":0}\n{\"n\":1}\n");
    script.h2_streams = true;
    script.max_streams = c.max_streams;
    script.refuse_gets = c.refuse_gets;
    script.goaway_connections = c.goaway_connections;
    script.refuse_after_head = c.refuse_after_head;
    ScriptedServer server(script);
    auto transport = Transport::New(server.Config());
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [ctx, stop] = WithTimeout(Context::Background(), 30s);
    std::vector<std::unique_ptr<HttpStream>> watches;
    for (int i = 0; i < c.streams; ++i) {
      auto s = (*transport)->Stream(ctx, Watch());
      ASSERT_TRUE(s.ok()) << s.status().message();
      watches.push_back(std::move(*s));
    }
    for (auto& w : watches) {
      std::string got;
      auto code = w->WaitHead();
      for (int i = 0; code.ok() && *code == 200 && i < 2; ++i) {
        auto line = w->ReadLine();
        if (!line.ok()) {
          got = line.status().message();
          break;
        }
        EXPECT_EQ(line->value_or(""), "{\"n\":" + std::to_string(i) + "}");
      }
      if (!code.ok()) got = code.status().message();
      if (c.error.empty()) {
        EXPECT_TRUE(code.ok() && *code == 200 && got.empty())
            << (code.ok() ? std::to_string(*code) : "") << " " << got;
      } else {
        EXPECT_NE(got.find(c.error), std::string::npos) << got;
      }
    }
    EXPECT_EQ(server.over_limit(), 0);
    if (c.gets > 0) {
      EXPECT_EQ(server.h2_gets(), c.gets);
    }
    if (c.connections > 0) {
      EXPECT_EQ(server.PeerPorts().size(), c.connections);
    }
    stop();
  }
}

// A server that completes the TLS handshake but never sends its SETTINGS
// carries nothing over HTTP/2: after a bounded wait the stream sent on the
// connection fails saying so, and those it held, and every later one, go
// over HTTP/1.1.
TEST(H2DriverTest, StreamsHeldForSettingsThatNeverComeGoOverHttp1) {
  Script script = WatchScript("{\"n\":0}\n{\"n\":1}\n");
  script.h2_streams = true;
  script.no_settings = true;
  ScriptedServer server(script);
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx, stop] = WithTimeout(Context::Background(), 30s);
  // What each watch ends with: "" for its two lines.
  auto outcome = [](HttpStream& w) -> std::string {
    auto code = w.WaitHead();
    if (!code.ok()) return code.status().message();
    if (*code != 200) return std::to_string(*code);
    for (int i = 0; i < 2; ++i) {
      auto line = w.ReadLine();
      if (!line.ok()) return line.status().message();
      if (line->value_or("") != "{\"n\":" + std::to_string(i) + "}") return line->value_or("end");
    }
    return "";
  };
  std::vector<std::unique_ptr<HttpStream>> watches;
  for (int i = 0; i < 3; ++i) {
    auto s = (*transport)->Stream(ctx, Watch());
    ASSERT_TRUE(s.ok()) << s.status().message();
    watches.push_back(std::move(*s));
  }
  std::vector<std::string> got;
  for (auto& w : watches) got.push_back(outcome(*w));
  auto later = (*transport)->Stream(ctx, Watch());
  ASSERT_TRUE(later.ok()) << later.status().message();
  got.push_back(outcome(**later));
  EXPECT_NE(got[0].find("the server sent no HTTP/2 SETTINGS within 5 s of the TLS handshake"),
            std::string::npos)
      << got[0];
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], "") << i;
  EXPECT_EQ(server.h2_gets(), 0);
  stop();
}

}  // namespace
}  // namespace platform::kube
