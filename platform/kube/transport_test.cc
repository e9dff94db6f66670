// The transport against a scripted TLS server (testing/scripted_server.h):
// what one transfer does must not hold up another.

#include "platform/kube/transport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/context/testing/eventually.h"
#include "platform/context/testing/fake_clock.h"
#include "platform/kube/client.h"
#include "platform/kube/errors.h"
#include "platform/kube/metrics.h"
#include "platform/kube/rate_limiter.h"
#include "platform/kube/testing/scripted_server.h"
#include "platform/manager/testing/metrics.h"
#include "test/controlplane/certs.h"

namespace platform::kube {
namespace {

using namespace std::chrono_literals;
using testing::LineNumber;
using testing::Lines;
using testing::LoopbackSocket;
using testing::Post;
using testing::Script;
using testing::ScriptedServer;
using testing::Watch;
using testing::WatchScript;

// Every request counts once in the client's metrics, by its answer's code,
// its method and the server's host and port: a watch as soon as its head is
// in, while it stays open, and a request that got no answer as "<error>".
TEST(TransportTest, RequestsAreCountedByCodeMethodAndHost) {
  Script script = WatchScript("{}\n");
  script.answer_status = "404";
  script.answer_sized_by_request = true;
  ScriptedServer server(script);
  // A port nothing listens on.
  int port = 0;
  int fd = LoopbackSocket(false, &port);
  ASSERT_GE(fd, 0);
  close(fd);
  ClientConfig refused = server.Config();
  refused.host = "https://127.0.0.1:" + std::to_string(port);
  const struct {
    const char* name;
    ClientConfig config;
    bool watch;
    std::string code;
    std::string method;
  } kCases[] = {
      {"an answered request", server.Config(), false, "404", "POST"},
      {"an open watch", server.Config(), true, "200", "GET"},
      {"no answer", refused, false, "<error>", "POST"},
      {"a watch with no answer", refused, true, "<error>", "GET"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string host = c.config.host.substr(std::string("https://").size());
    auto sample = [&](const std::string& family, std::map<std::string, std::string> labels) {
      return manager::testing::Sample(ClientMetricsRegistry()->Collect(), family, labels)
          .value_or(0);
    };
    const std::map<std::string, std::string> labels{
        {"code", c.code}, {"method", c.method}, {"host", host}};
    const double before = sample("rest_client_requests_total", labels);
    const double latencies =
        sample("rest_client_request_duration_seconds", {{"verb", c.method}, {"host", host}});
    auto transport = Transport::New(c.config);
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    if (c.watch) {
      auto watch = (*transport)->Stream(ctx, Watch());
      ASSERT_TRUE(watch.ok()) << watch.status().message();
      auto code = (*watch)->WaitHead();
      if (c.code == "<error>") {
        ASSERT_FALSE(code.ok());
        EXPECT_TRUE(IsConnectionRefused(code.status())) << code.status().message();
      } else {
        ASSERT_TRUE(code.ok() && *code == 200);
      }
      EXPECT_EQ(sample("rest_client_requests_total", labels), before + 1);
    } else {
      HttpRequest req = Post();
      req.body = "2";
      auto r = (*transport)->Do(ctx, req);
      EXPECT_EQ(r.ok(), c.code != "<error>") << r.status().message();
      EXPECT_EQ(sample("rest_client_requests_total", labels), before + 1);
    }
    cancel();
    EXPECT_GE(sample("rest_client_request_duration_seconds", {{"verb", c.method}, {"host", host}}),
              latencies + 1);
  }
}

// A request its caller cancels before any answer counts as "<cancelled>",
// not as a failure of the server; one whose caller's deadline passes first
// is a failure to answer ("<error>").
TEST(TransportTest, RequestsTheCallerCancelledAreCountedApart) {
  ScriptedServer server(WatchScript("{}\n"));
  // A server that takes connections and never answers.
  int port = 0;
  int fd = LoopbackSocket(true, &port);
  ASSERT_GE(fd, 0);
  ClientConfig silent = server.Config();
  silent.host = "https://127.0.0.1:" + std::to_string(port);
  const std::string host = silent.host.substr(std::string("https://").size());
  auto sample = [&](const std::string& code) {
    return manager::testing::Sample(ClientMetricsRegistry()->Collect(),
                                    "rest_client_requests_total",
                                    {{"code", code}, {"method", "POST"}, {"host", host}})
        .value_or(0);
  };
  auto transport = Transport::New(silent);
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  const struct {
    const char* name;
    bool cancel;  // else the deadline passes
    const char* code;
  } kCases[] = {
      {"cancelled by its caller", true, "<cancelled>"},
      {"its caller's deadline passed", false, "<error>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const double cancelled = sample("<cancelled>");
    const double failed = sample("<error>");
    auto [ctx, cancel] = WithTimeout(Context::Background(), c.cancel ? 30s : 500ms);
    std::thread canceller;
    int conn = -1;
    if (c.cancel) {
      // Cancelled once the request's connection is in; the connection stays
      // open until the request has ended.
      canceller = std::thread([fd, &conn, cancel = cancel] {
        conn = accept(fd, nullptr, nullptr);
        cancel();
      });
    }
    auto r = (*transport)->Do(ctx, Post());
    if (canceller.joinable()) canceller.join();
    if (conn >= 0) close(conn);
    cancel();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(sample(c.code), (c.cancel ? cancelled : failed) + 1);
    EXPECT_EQ(sample(c.cancel ? "<error>" : "<cancelled>"), c.cancel ? failed : cancelled);
  }
  close(fd);
}

// A watch whose reader stays far behind is paused while the server has more
// of it to send; requests of the same client are answered meanwhile, and the
// watch then delivers every line in order.
TEST(TransportTest, PausedWatchHoldsUpNoRequestAndLosesNothing) {
  constexpr int kLines = 12000;  // about 12 MB
  std::string body;
  for (int i = 0; i < kLines; ++i) {
    body += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(1000, 'p') + "\"}\n";
  }
  Script script;
  script.answer_frames = {2};
  script.watch_body = body;
  ScriptedServer server(script);
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [watch_ctx, stop_watch] = WithTimeout(Context::Background(), 60s);
  auto watch = (*transport)->Stream(watch_ctx, Watch());
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  auto first = (*watch)->ReadLine();
  ASSERT_TRUE(first.ok() && first->has_value());

  for (int i = 0; i < 5; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto r = (*transport)->Do(ctx, Post());
    cancel();
    ASSERT_TRUE(r.ok()) << "request " << i << ": " << r.status().message();
    EXPECT_EQ(r->body, "xx");
  }
  for (int i = 1; i < kLines; ++i) {
    auto line = (*watch)->ReadLine();
    ASSERT_TRUE(line.ok() && line->has_value()) << "line " << i;
    ASSERT_EQ(line->value().substr(0, line->value().find(',')), "{\"n\":" + std::to_string(i));
  }
  stop_watch();
}

// A paused watch goes on whenever its reader waits for a line that is not
// complete yet, whatever the length of that line, up to the bound of one
// line; a longer line fails the watch instead of stopping it.
TEST(TransportTest, WatchLinesLongerThanThePauseBoundArriveAndTooLongOnesFail) {
  const struct {
    const char* name;
    std::string body;
    int lines;  // expected; -1: the watch fails
    std::chrono::milliseconds reader_late;
  } kCases[] = {
      {"7 MiB of small lines, then 3 MiB in one, to a late reader",
       Lines(0, 7 * 1024, 1024) + Lines(7 * 1024, 1, 3 << 20), 7 * 1024 + 1, 1000ms},
      {"one line of 10 MiB", Lines(0, 1, 10 << 20) + Lines(1, 1, 10), 2, 0ms},
      {"one line of 17 MiB", Lines(0, 1, 10) + Lines(1, 1, 17 << 20), -1, 0ms},
      // Lines(.., size) counts the line break.
      {"one line of 16 MiB, the bound", Lines(0, 1, 10) + Lines(1, 1, (16 << 20) + 1), 2, 0ms},
      {"one line a byte over 16 MiB", Lines(0, 1, 10) + Lines(1, 1, (16 << 20) + 2), -1, 0ms},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(WatchScript(c.body));
    auto transport = Transport::New(server.Config());
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [ctx, stop] = WithTimeout(Context::Background(), 60s);
    auto watch = (*transport)->Stream(ctx, Watch());
    ASSERT_TRUE(watch.ok()) << watch.status().message();
    std::this_thread::sleep_for(c.reader_late);
    int got = 0;
    Status failed;
    for (;;) {
      auto line = (*watch)->ReadLine();
      if (!line.ok()) {
        failed = line.status();
        break;
      }
      ASSERT_TRUE(line->has_value()) << "the watch stays open";
      ASSERT_EQ(LineNumber(**line), got);
      if (++got == c.lines) break;
    }
    if (c.lines < 0) {
      EXPECT_EQ(got, 1);
      EXPECT_NE(failed.message().find("longer than 16 MiB"), std::string::npos) << failed.message();
    } else {
      EXPECT_EQ(got, c.lines) << failed.message();
    }
    stop();
  }
}

// Whether `s` calls back (once) within 30 s of WhenReadable.
bool CallsBack(HttpStream& s) {
  auto called = std::make_shared<std::promise<void>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  s.WhenReadable([called, count] {
    if (count->fetch_add(1) == 0) called->set_value();
  });
  const bool came = called->get_future().wait_for(30s) == std::future_status::ready;
  return came && count->load() == 1;
}

// A reader that waits through WhenReadable gets what a blocked ReadLine
// would: every line of a watch paused at its bound with a line still
// incomplete (the wait resumes it), the rest and the end of a body, and a
// Cancel; each ReadLine after the callback then returns without waiting.
TEST(TransportTest, AReaderCalledBackGetsEveryLineTheEndAndACancel) {
  constexpr int kSmall = 7 * 1024;
  ScriptedServer paused(WatchScript(Lines(0, kSmall, 1024) + Lines(kSmall, 1, 3 << 20)));
  auto transport = Transport::New(paused.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx, stop] = WithTimeout(Context::Background(), 60s);
  auto watch = (*transport)->Stream(ctx, Watch());
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  platform::testing::Eventually([] { return UnreadStreamBytes() >= (int64_t{8} << 20); }, 30s);
  for (int i = 0; i <= kSmall; ++i) {
    ASSERT_TRUE(CallsBack(**watch)) << "line " << i;
    auto line = (*watch)->ReadLine();
    ASSERT_TRUE(line.ok() && line->has_value()) << "line " << i;
    ASSERT_EQ(LineNumber(**line), i);
  }
  (*watch)->Cancel();
  stop();

  Script ends = WatchScript("a\nb");
  ends.end_body = true;
  ScriptedServer ending(ends);
  transport = Transport::New(ending.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx2, stop2] = WithTimeout(Context::Background(), 60s);
  watch = (*transport)->Stream(ctx2, Watch());
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  for (const char* want : {"a", "b"}) {
    ASSERT_TRUE(CallsBack(**watch)) << want;
    auto line = (*watch)->ReadLine();
    ASSERT_TRUE(line.ok() && line->has_value()) << want;
    EXPECT_EQ(**line, want);
  }
  ASSERT_TRUE(CallsBack(**watch));
  auto end = (*watch)->ReadLine();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  stop2();

  ScriptedServer quiet(WatchScript(""));
  transport = Transport::New(quiet.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx3, stop3] = WithTimeout(Context::Background(), 60s);
  watch = (*transport)->Stream(ctx3, Watch());
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  std::atomic<int> calls{0};
  (*watch)->WhenReadable([&calls] { ++calls; });
  EXPECT_EQ(calls.load(), 0);
  (*watch)->Cancel();
  EXPECT_EQ(calls.load(), 1);
  auto cancelled = (*watch)->ReadLine();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.status().Is(Canceled())) << cancelled.status().message();
  stop3();
}

// Watches whose readers are behind hold one budget of unread bytes between
// them, not a share each; every line still arrives once they read.
TEST(TransportTest, WatchesThatAreNotReadShareOneBudget) {
  constexpr int kWatches = 12;
  constexpr int kLines = 7 * 1024;  // 7 MiB each, under the bound of one watch
  ScriptedServer server(WatchScript(Lines(0, kLines, 1024)));
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx, stop] = WithTimeout(Context::Background(), 120s);
  std::vector<std::unique_ptr<HttpStream>> watches;
  for (int i = 0; i < kWatches; ++i) {
    auto w = (*transport)->Stream(ctx, Watch());
    ASSERT_TRUE(w.ok()) << w.status().message();
    watches.push_back(std::move(*w));
  }
  // Until the budget is nearly full, then until every watch has stopped
  // receiving: a busy machine may hold the server up for a while before.
  EXPECT_TRUE(
      platform::testing::Eventually([] { return UnreadStreamBytes() > (int64_t{60} << 20); }, 60s));
  int64_t last = -1;
  for (int i = 0; i < 100 && UnreadStreamBytes() != last; ++i) {
    last = UnreadStreamBytes();
    std::this_thread::sleep_for(200ms);
  }
  // The budget, and what each watch took in before it was paused; what the
  // buffers take besides, at most two pieces of 256 KiB a watch.
  EXPECT_LE(UnreadStreamBytes(), (int64_t{64} << 20) + kWatches * (int64_t{64} << 10));
  EXPECT_LE(HeldStreamBytes(), (int64_t{64} << 20) + kWatches * (int64_t{576} << 10));
  std::printf("%d stalled watches: %lld bytes unread, buffers %lld\n", kWatches,
              static_cast<long long>(UnreadStreamBytes()),
              static_cast<long long>(HeldStreamBytes()));
  for (auto& w : watches) {
    for (int i = 0; i < kLines; ++i) {
      auto line = w->ReadLine();
      ASSERT_TRUE(line.ok() && line->has_value()) << "line " << i;
      ASSERT_EQ(LineNumber(**line), i);
    }
  }
  watches.clear();
  EXPECT_EQ(UnreadStreamBytes(), 0);
  stop();
}

// A stream its reader stops leaves the shared budget at once, paused or
// not, before the transfer engine has ended its transfer; reading it after
// fails as cancelled.
TEST(TransportTest, AStoppedStreamLeavesTheBudgetAtOnce) {
  ScriptedServer server(WatchScript(Lines(0, 10 * 1024, 1024)));
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx, stop] = WithTimeout(Context::Background(), 60s);
  auto watch = (*transport)->Stream(ctx, Watch());
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  // Until it is paused at its bound.
  platform::testing::Eventually([] { return UnreadStreamBytes() >= (int64_t{8} << 20); }, 30s);
  ASSERT_GE(UnreadStreamBytes(), int64_t{8} << 20);
  (*watch)->Cancel();
  EXPECT_EQ(UnreadStreamBytes(), 0);
  EXPECT_EQ(HeldStreamBytes(), 0);
  auto line = (*watch)->ReadLine();
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.status().Is(Canceled())) << line.status().message();
  stop();
}

// A stream that asks for an idle bound fails once its server sends nothing
// for that long; one paused for its late reader is not quiet and outlasts
// the bound however long the reader takes.
TEST(TransportTest, IdleBoundEndsQuietStreamsNotPausedOnes) {
  const struct {
    const char* name;
    int lines;
    std::chrono::seconds reader_late;
    bool fails;
  } kCases[] = {
      {"quiet after one line", 1, 0s, true},
      // 12 MiB, paused most of the time the reader is late.
      {"paused", 12 * 1024, 8s, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(WatchScript(Lines(0, c.lines, 1024)));
    auto transport = Transport::New(server.Config());
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [ctx, stop] = WithTimeout(Context::Background(), 60s);
    HttpRequest req = Watch();
    req.idle_timeout = 1s;
    auto watch = (*transport)->Stream(ctx, req);
    ASSERT_TRUE(watch.ok()) << watch.status().message();
    std::this_thread::sleep_for(c.reader_late);
    for (int i = 0; i < c.lines; ++i) {
      auto line = (*watch)->ReadLine();
      ASSERT_TRUE(line.ok() && line->has_value())
          << "line " << i << ": " << (line.ok() ? "end" : line.status().message());
      ASSERT_EQ(LineNumber(**line), i);
    }
    if (c.fails) {
      auto next = (*watch)->ReadLine();
      ASSERT_FALSE(next.ok());
      const auto* t = next.status().Find<TransportError>();
      ASSERT_NE(t, nullptr) << next.status().message();
      EXPECT_TRUE(t->timed_out) << next.status().message();
    }
    stop();
  }
}

// Every quiet stream ends at its own idle bound, however many share the
// engine's timers, and each one's reader learns it as a time-out.
TEST(TransportTest, IdleBoundEndsEachOfManyQuietStreams) {
  constexpr int kStreams = 20;
  ScriptedServer server(WatchScript(Lines(0, 1, 64)));
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx, stop] = WithTimeout(Context::Background(), 60s);
  std::vector<std::unique_ptr<HttpStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    HttpRequest req = Watch();
    // Bounds of 3 and 4 s, so that the timers do not all come up at once,
    // and a busy machine still brings each stream its first line in time.
    req.idle_timeout = std::chrono::seconds(3 + i % 2);
    auto watch = (*transport)->Stream(ctx, req);
    ASSERT_TRUE(watch.ok()) << watch.status().message();
    streams.push_back(std::move(*watch));
  }
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    auto first = streams[i]->ReadLine();
    ASSERT_TRUE(first.ok() && first->has_value());
    auto next = streams[i]->ReadLine();
    ASSERT_FALSE(next.ok());
    const auto* t = next.status().Find<TransportError>();
    ASSERT_NE(t, nullptr) << next.status().message();
    EXPECT_TRUE(t->timed_out) << next.status().message();
  }
  EXPECT_FALSE(ctx.Done());
  stop();
}

// A server may answer before it has read the whole request and then reset
// the stream without error: the answer is what the request gets.
TEST(TransportTest, AnswerBeforeAResetWithoutErrorIsKept) {
  const std::string status =
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"slow down","reason":"TooManyRequests","code":429})";
  Script script;
  script.early_status = "429";
  script.early_body = status;
  ScriptedServer server(script);
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  HttpRequest req = Post();
  // More than the stream's first flow-control window: the server answers
  // while most of it is unsent.
  req.body = "\"" + std::string(1 << 20, 'b') + "\"";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto r = (*transport)->Do(ctx, req);
  cancel();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->code, 429);
  EXPECT_EQ(r->body, status);
  EXPECT_TRUE(IsTooManyRequests(ErrorFromResponse(r->code, r->body, r->content_type)));
}

// A server may answer a large request before it has read all of it (an
// early 413 or 429) and reset the stream, or a proxy the connection;
// whatever libcurl makes of that, every answer's status is what its request
// gets (after a connection reset, every request too large to have been sent
// whole before the answer).
TEST(TransportTest, EveryEarlyAnswerToALargeRequestIsSeen) {
  constexpr int kRequests = 10;
  const struct {
    const char* name;
    size_t early_after;
    bool reset_connection;
  } kCases[] = {
      {"answered at the head", 0, false},
      {"answered after 3 MiB of the body", 3 << 20, false},
      {"answered at the head, the connection then reset", 0, true},
  };
  for (const auto& c : kCases) {
    for (const char* status : {"413", "429"}) {
      Script script;
      // Like a server that takes in 1 MiB of a request before it is read.
      script.receive_window = 1 << 20;
      script.early_after = c.early_after;
      script.reset_after_early = c.reset_connection;
      script.early_status = status;
      script.early_body =
          std::string(R"({"kind":"Status","apiVersion":"v1","status":"Failure","code":)") + status +
          "}";
      ScriptedServer server(script);
      auto transport = Transport::New(server.Config());
      ASSERT_TRUE(transport.ok()) << transport.status().message();
      for (size_t size : {size_t{64} << 10, size_t{1} << 20, size_t{4} << 20, size_t{16} << 20}) {
        // A body the windows let through whole may be sent before the
        // answer comes; the reset may then take the answer, and a request
        // the server may have read is not sent again. Only a larger one is
        // sure to be cut short, and so sent again.
        if (c.reset_connection && size <= script.receive_window) continue;
        SCOPED_TRACE(std::string(c.name) + ", " + status + ", a body of " + std::to_string(size) +
                     " bytes");
        HttpRequest req = Post();
        req.body = std::string(size, 'b');
        int lost = 0;
        std::string last;
        for (int i = 0; i < kRequests; ++i) {
          auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
          auto r = (*transport)->Do(ctx, req);
          cancel();
          if (!r.ok() || r->code != std::atoi(status)) {
            ++lost;
            last = r.ok() ? "code " + std::to_string(r->code) : r.status().message();
          }
        }
        EXPECT_EQ(lost, 0) << last;
      }
    }
  }
}

// An error answer's body is taken in up to 1 MiB and one object's up to
// 16 MiB (or the request's own bound); a body one byte longer fails its
// request with an error that says so, and the next request is answered.
TEST(TransportTest, AnswerBodiesAreBounded) {
  const struct {
    const char* name;
    std::string status;
    size_t max_body;  // of the request
    size_t bound;
    std::string error;
  } kCases[] = {
      {"error answer", "500", kMaxObjectBody, kMaxErrorBody, "(HTTP 500) is longer than 1 MiB"},
      {"error answer under a larger request bound", "404", size_t{64} << 20, kMaxErrorBody,
       "(HTTP 404) is longer than 1 MiB"},
      {"one object", "200", kMaxObjectBody, kMaxObjectBody, "(HTTP 200) is longer than 16 MiB"},
      {"the request's bound", "200", size_t{2} << 20, size_t{2} << 20, "is longer than 2 MiB"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.answer_status = c.status;
    script.answer_sized_by_request = true;
    ScriptedServer server(script);
    auto transport = Transport::New(server.Config());
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    for (size_t size : {c.bound + 1, c.bound}) {
      HttpRequest req = Post();
      req.body = std::to_string(size);
      req.max_body = c.max_body;
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      auto r = (*transport)->Do(ctx, req);
      cancel();
      if (size > c.bound) {
        ASSERT_FALSE(r.ok()) << "a body of " << size;
        EXPECT_NE(r.status().message().find(c.error), std::string::npos) << r.status().message();
      } else {
        ASSERT_TRUE(r.ok()) << r.status().message();
        EXPECT_EQ(r->code, std::atoi(c.status.c_str()));
        EXPECT_EQ(r->body.size(), size);
      }
    }
  }
}

// The error answer of a stream (a watch or a list page refused) is read up
// to 1 MiB; one byte more fails the read with an error that says so.
TEST(TransportTest, ErrorAnswersOfStreamsAreBounded) {
  for (size_t size : {kMaxErrorBody + 1, kMaxErrorBody}) {
    SCOPED_TRACE(size);
    Script script = WatchScript(std::string(size, 'e'));
    script.stream_status = "500 Internal Server Error";
    ScriptedServer server(script);
    auto transport = Transport::New(server.Config());
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [ctx, stop] = WithTimeout(Context::Background(), 20s);
    auto stream = (*transport)->Stream(ctx, Watch());
    ASSERT_TRUE(stream.ok()) << stream.status().message();
    auto code = (*stream)->WaitHead();
    ASSERT_TRUE(code.ok() && *code == 500);
    auto body = (*stream)->ReadAll();
    if (size > kMaxErrorBody) {
      ASSERT_FALSE(body.ok());
      EXPECT_NE(body.status().message().find("is longer than 1 MiB"), std::string::npos)
          << body.status().message();
    } else {
      ASSERT_TRUE(body.ok()) << body.status().message();
      EXPECT_EQ(body->size(), size);
    }
    stop();
  }
}

// A watch refused with an error body over the bound fails with the error of
// its code, which says why the body is missing, and quotes none of it.
TEST(TransportTest, AWatchRefusedWithTooLongABodyKeepsItsCode) {
  Script script = WatchScript(std::string(kMaxErrorBody + 1, 'e'));
  script.stream_status = "503 Service Unavailable";
  ScriptedServer server(script);
  auto client = NewClient(server.Config());
  ASSERT_TRUE(client.ok()) << client.status().message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto watch = (*client)->Watch(ctx, {"", "v1", "configmaps"}, "", {});
  cancel();
  ASSERT_FALSE(watch.ok());
  ASSERT_NE(APIStatus(watch.status()), nullptr) << watch.status().message();
  EXPECT_EQ(APIStatus(watch.status())->code, 503);
  EXPECT_NE(watch.status().message().find("is longer than 1 MiB"), std::string::npos)
      << watch.status().message();
  EXPECT_EQ(watch.status().message().find("eeee"), std::string::npos);
}

// A watch opened without waiting tells by callback when its answer has
// come, over either protocol: at once for a head of 200, and for an error
// answer only with its body, which Opened then quotes.
TEST(TransportTest, AWatchStartedTellsWhenItsAnswerCame) {
  const struct {
    const char* name;
    bool h2_streams;
    std::string status;
  } cases[] = {
      {"HTTP/2, 200", true, ""},
      {"HTTP/1.1, 200", false, ""},
      {"HTTP/1.1, 503", false, "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script =
        WatchScript(c.status.empty() ? "{\"type\":\"ADDED\",\"object\":{}}\n"
                                     : R"({"kind":"Status","code":503,"message":"not now"})");
    script.stream_status = c.status;
    script.h2_streams = c.h2_streams;
    ScriptedServer server(script);
    auto client = NewClient(server.Config());
    ASSERT_TRUE(client.ok()) << client.status().message();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto watch = (*client)->StartWatch(ctx, {"", "v1", "configmaps"}, "", {});
    ASSERT_TRUE(watch.ok()) << watch.status().message();
    std::promise<void> came;
    (*watch)->WhenOpened([&] { came.set_value(); });
    ASSERT_EQ(came.get_future().wait_for(20s), std::future_status::ready);
    const Status opened = (*watch)->Opened();
    if (c.status.empty()) {
      ASSERT_TRUE(opened.ok()) << opened.message();
      auto ev = (*watch)->Next();
      ASSERT_TRUE(ev.ok()) << ev.status().message();
      ASSERT_TRUE(ev->has_value());
      EXPECT_EQ((*ev)->type, kWatchAdded);
    } else {
      ASSERT_NE(APIStatus(opened), nullptr) << opened.message();
      EXPECT_EQ(APIStatus(opened)->code, 503);
      EXPECT_NE(opened.message().find("not now"), std::string::npos) << opened.message();
    }
    (*watch)->Stop();
    cancel();
  }
}

// A list page of `n` ConfigMaps of about `size` bytes each, with `gap`
// between the items (a pretty-printing server puts line breaks there).
std::string ListPage(int n, size_t size, const std::string& gap) {
  std::string out = R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{},"items":[)" + gap;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += "," + gap;
    std::string head = R"({"metadata":{"name":"cm-)" + std::to_string(i) + R"("},"data":{"k":")";
    out += head + std::string(size > head.size() + 3 ? size - head.size() - 3 : 0, 'd') + "\"}}";
  }
  return out + gap + "]}\n";
}

// A page read item by item arrives whole however large it is and however
// slowly its reader takes it: the transfer is paused while the reader is
// behind, so what is buffered stays within the pause bound (8 MiB) and the
// piece the reader holds (256 KiB), beside the item being parsed; what the
// stream's buffers take, read bytes included, within the pause bound and
// two pieces; and line breaks between the items change nothing.
TEST(TransportTest, ListPagesOfAnySizeArriveWithinThePauseBound) {
  const struct {
    const char* name;
    int items;
    size_t item_size;
    std::string gap;
    std::chrono::milliseconds reader_sleep;
  } kCases[] = {
      {"64 MiB in one line to a reader that sleeps between items", 64, 1 << 20, "", 20ms},
      {"200 items of 64 KiB, a line break after each", 200, 64 << 10, "\n", 1ms},
  };
  constexpr int64_t kPauseBound = 8 << 20;
  constexpr int64_t kReadPiece = 256 << 10;
  constexpr int64_t kOneWrite = 64 << 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Script script = WatchScript(ListPage(c.items, c.item_size, c.gap));
    script.end_body = true;
    ScriptedServer server(script);
    ClientConfig config = server.Config();
    // Parsing takes about a second per MiB in the sanitizer builds: the
    // page's time bound is no part of this.
    config.timeout = 5min;
    auto client = NewClient(config);
    ASSERT_TRUE(client.ok()) << client.status().message();
    // What is buffered and not yet read, and what the buffers take, sampled
    // while the page arrives.
    std::atomic<int64_t> peak{0};
    std::atomic<int64_t> peak_held{0};
    std::atomic<bool> reading{true};
    auto raise = [](std::atomic<int64_t>& to, int64_t now) {
      int64_t seen = to;
      while (now > seen && !to.compare_exchange_weak(seen, now)) {
      }
    };
    auto sample = [&] {
      raise(peak, UnreadStreamBytes());
      raise(peak_held, HeldStreamBytes());
    };
    std::thread sampler([&] {
      while (reading) {
        sample();
        std::this_thread::sleep_for(1ms);
      }
    });
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5min);
    int got = 0;
    auto listed = (*client)->ListItems(ctx, {"", "v1", "configmaps"}, "", {}, [&](Unstructured& u) {
      sample();
      EXPECT_EQ(u.GetName(), "cm-" + std::to_string(got));
      ++got;
      std::this_thread::sleep_for(c.reader_sleep);
      return Status();
    });
    reading = false;
    sampler.join();
    cancel();
    ASSERT_TRUE(listed.ok()) << listed.status().message();
    EXPECT_EQ(got, c.items);
    EXPECT_LE(peak, kPauseBound + kOneWrite);
    EXPECT_LE(peak_held, kPauseBound + kOneWrite + 2 * kReadPiece);
    std::printf(
        "%s: peak unread %lld bytes (pause bound %lld), buffers %lld, besides a piece of %lld "
        "and one item of %zu\n",
        c.name, static_cast<long long>(peak.load()), static_cast<long long>(kPauseBound),
        static_cast<long long>(peak_held.load()), static_cast<long long>(kReadPiece), c.item_size);
    EXPECT_EQ(UnreadStreamBytes(), 0);
    EXPECT_EQ(HeldStreamBytes(), 0);
  }
}

// A page read item by item that stalls mid-answer ends at the request
// bound, the default one too, while its caller's context has time left.
TEST(TransportTest, AStalledPageEndsAtTheRequestBound) {
  const struct {
    const char* name;
    std::chrono::milliseconds configured;
    std::chrono::milliseconds bound;
  } kCases[] = {
      {"the default bound", 0ms, 32s},
      {"a configured bound", 5s, 5s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(WatchScript(
        R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{},"items":[{"metadata":{"name":"a"}},)"));
    ClientConfig config = server.Config();
    config.timeout = c.configured;
    auto clock = std::make_shared<platform::testing::FakeClock>();
    auto client = NewClient(config, clock);
    ASSERT_TRUE(client.ok()) << client.status().message();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    std::promise<void> first_item;
    std::optional<Result<std::string>> listed;
    std::thread lister([&, &ctx = ctx] {
      listed = (*client)->ListItems(ctx, {"", "v1", "configmaps"}, "", {}, [&](Unstructured&) {
        first_item.set_value();
        return Status();
      });
    });
    // The page has begun and stalls, its reader waiting for the server.
    bool began = first_item.get_future().wait_for(20s) == std::future_status::ready;
    if (began) platform::testing::Eventually([&] { return clock->pending_timers() != 0; }, 20s);
    if (began) {
      clock->Advance(c.bound - 1ms);
      EXPECT_EQ(clock->pending_timers(), 1u) << "the bound ended the page too soon";
      clock->Advance(1ms);
    } else {
      cancel();
    }
    lister.join();
    ASSERT_TRUE(began);
    EXPECT_FALSE(ctx.Done());
    ASSERT_TRUE(listed.has_value());
    ASSERT_FALSE(listed->ok());
    EXPECT_NE(listed->status().message().find("the page was not complete within " +
                                              std::to_string(c.bound.count()) + " ms"),
              std::string::npos)
        << listed->status().message();
    const auto* t = listed->status().Find<TransportError>();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->timed_out);
    cancel();
  }
}

// The page's bound counts the time spent waiting for the server only: a
// reader whose own work on the items takes longer than the bound, many
// times over, still gets the whole page.
TEST(TransportTest, APageBoundLeavesOutTheReadersOwnWork) {
  Script script = WatchScript(ListPage(3, 300, ""));
  script.end_body = true;
  ScriptedServer server(script);
  ClientConfig config = server.Config();
  config.timeout = 5s;
  auto clock = std::make_shared<platform::testing::FakeClock>();
  auto client = NewClient(config, clock);
  ASSERT_TRUE(client.ok()) << client.status().message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  int got = 0;
  auto listed = (*client)->ListItems(ctx, {"", "v1", "configmaps"}, "", {}, [&](Unstructured&) {
    ++got;
    clock->Advance(config.timeout);
    return Status();
  });
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(ctx.Done());
  cancel();
}

// An answer that stalls mid-body brings one wake-up request at a time to
// its connection, each with a token of the client's rate limit.
TEST(TransportTest, AStalledAnswerWakesItsConnectionOnceAtATimeWithinTheRateLimit) {
  const struct {
    const char* name;
    bool tokens;
    int wakeups;
  } kCases[] = {
      {"tokens to spare", true, 1},
      {"no token", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.answer_frames = {100, 100};
    // Long enough for several stall checks; a wake-up stays in flight.
    script.first_answer_pause = 3500ms;
    script.unanswered_gets = true;
    ScriptedServer server(script);
    auto limiter = std::make_shared<RateLimiter>(c.tokens ? 100.0 : 0.001, 1);
    if (!c.tokens) {
      ASSERT_TRUE(limiter->TryAccept());
    }
    auto transport = Transport::New(server.Config(), limiter);
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    for (int i = 0; i < 2; ++i) {
      // The second answer comes after the server has read every wake-up
      // sent during the first.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      auto r = (*transport)->Do(ctx, Post());
      cancel();
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->body.size(), 200u);
    }
    EXPECT_EQ(server.h2_gets(), c.wakeups);
  }
}

// The socket of this process bound to local port `port`, or -1.
int SocketOfLocalPort(int port) {
  int found = -1;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (fd > 2 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port) {
      found = fd;
    }
  }
  closedir(dir);
  return found;
}

// Transport::New refuses a TLS part that does not load, with an error that
// names the part and not its content, by the rule of the HTTP/2 streams'
// context; what it takes, libcurl and the HTTP/2 streams both take.
TEST(TransportTest, ABadTlsPartIsRefusedByName) {
  Script script;
  script.watch_body = "{\"n\":0}\n";
  script.h2_streams = true;
  script.answer_sized_by_request = true;
  ScriptedServer server(script);
  const test::controlplane::TestCA other("other");
  const test::controlplane::KeyPair client = other.Leaf();
  const std::string roots = server.Config().ca_data;
  const std::string bad = "-----BEGIN CERTIFICATE-----\ns3cret\n-----END CERTIFICATE-----\n";
  const struct {
    const char* name;
    std::string ca;
    std::string cert;
    std::string key;
    bool skip_verify;
    std::string want;  // empty: taken, and a watch over HTTP/2 opens
  } cases[] = {
      {"own roots and a key pair", roots + other.root().cert_pem, other.Chain(client),
       client.key_pem, false, ""},
      {"no check, so the bundle is not read", "s3cret", "", "", true, ""},
      {"a garbage bundle", "s3cret", "", "", false, "CA bundle: no PEM certificate found"},
      {"one bad certificate among good ones", roots + bad + other.root().cert_pem, "", "", false,
       "CA bundle: certificate 2 does not parse"},
      {"a bad certificate in the client's chain", roots, client.cert_pem + bad, client.key_pem,
       false, "client certificate: certificate 2 does not parse"},
      {"a key of another certificate", roots, client.cert_pem, other.Leaf().key_pem, false,
       "client key does not match the client certificate"},
      {"a key that does not parse", roots, client.cert_pem, "s3cret", false,
       "client key: no PEM private key found"},
  };
  int h2_gets = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config = server.Config();
    config.ca_data = c.ca;
    config.cert_data = c.cert;
    config.key_data = c.key;
    config.insecure_skip_tls_verify = c.skip_verify;
    auto transport = Transport::New(config);
    if (!c.want.empty()) {
      ASSERT_FALSE(transport.ok());
      EXPECT_EQ(transport.status().message(), c.want);
      continue;
    }
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [ctx, stop] = WithTimeout(Context::Background(), 30s);
    auto s = (*transport)->Stream(ctx, Watch());
    ASSERT_TRUE(s.ok()) << s.status().message();
    auto code = (*s)->WaitHead();
    ASSERT_TRUE(code.ok()) << code.status().message();
    EXPECT_EQ(*code, 200);
    EXPECT_EQ(server.h2_gets(), ++h2_gets);
    HttpRequest req = Post();
    req.body = "2";
    auto r = (*transport)->Do(ctx, req);
    EXPECT_TRUE(r.ok()) << r.status().message();
    stop();
  }
}

// A watch and a request of one transport: every connection they take sends
// keep-alive probes and bounds how long sent data may go unacknowledged.
void CheckConnectionsForLife(const Script& script) {
  ScriptedServer server(script);
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx, stop] = WithTimeout(Context::Background(), 30s);
  auto watch = (*transport)->Stream(ctx, Watch());
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  auto line = (*watch)->ReadLine();
  ASSERT_TRUE(line.ok() && line->has_value());
  auto r = (*transport)->Do(ctx, Post());
  ASSERT_TRUE(r.ok()) << r.status().message();
  auto ports = server.PeerPorts();
  ASSERT_EQ(ports.size(), 2u);
  for (int port : ports) {
    SCOPED_TRACE(port);
    int fd = SocketOfLocalPort(port);
    ASSERT_GE(fd, 0);
    auto option = [fd](int level, int name) {
      int value = -1;
      socklen_t len = sizeof value;
      getsockopt(fd, level, name, &value, &len);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 45000);
  }
  stop();
}

// Quiet connections, the shared one of requests and a watch's, are checked
// for life: keep-alive probes after 30 s, 15 s apart, and closed once the
// peer has acknowledged nothing for 45 s.
TEST(TransportTest, ConnectionsAreCheckedForLife) {
  for (bool h2_streams : {false, true}) {
    SCOPED_TRACE(h2_streams ? "streams over HTTP/2" : "streams over HTTP/1.1");
    Script script = WatchScript(Lines(0, 1, 10));
    script.answer_frames = {2};
    script.h2_streams = h2_streams;
    CheckConnectionsForLife(script);
  }
}

}  // namespace
}  // namespace platform::kube
