// Requests over libcurl's shared HTTP/2 connections against a scripted
// server (testing/scripted_server.h): an answer whose last frame overflows a
// receive buffer completes without waiting for more traffic, beside a quiet
// watch (kept on a loop of its own) and beside other answers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/kube/testing/scripted_server.h"
#include "platform/kube/transport.h"

namespace platform::kube {
namespace {

using namespace std::chrono_literals;
using testing::Post;
using testing::Script;
using testing::ScriptedServer;
using testing::Watch;
// Answers that arrive whole while a quiet watch of the same client is open,
// shaped so that their last frame is the one that overflows a receive
// buffer: each must complete without waiting for more traffic.
TEST(CurlDriverTest, AnswersCompleteWhileAQuietWatchIsOpen) {
  const struct {
    const char* name;
    int head_fields;
    std::vector<size_t> frames;
  } kCases[] = {
      // The head (15 bytes as handed on) and one frame: a little more than
      // libcurl's default buffer of 16 KiB.
      {"one frame", 0, {16380}},
      // A head of 3 KiB as handed on and a frame in one TLS record, which
      // the client reads at once.
      {"one frame after a long head", 100, {16265}},
      // Frames that take more than one read of the connection: together a
      // little more than a 64 KiB buffer.
      {"four frames", 0, {16384, 16384, 16384, 16380}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (size_t n : c.frames) total += n;
    Script script;
    script.answer_frames = c.frames;
    script.head_fields = c.head_fields;
    ScriptedServer server(script);
    auto transport = Transport::New(server.Config());
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [watch_ctx, stop_watch] = WithTimeout(Context::Background(), 60s);
    auto watch = (*transport)->Stream(watch_ctx, Watch());
    ASSERT_TRUE(watch.ok()) << watch.status().message();
    auto code = (*watch)->WaitHead();
    ASSERT_TRUE(code.ok() && *code == 200);

    for (int i = 0; i < 3; ++i) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
      auto r = (*transport)->Do(ctx, Post());
      cancel();
      ASSERT_TRUE(r.ok()) << "request " << i << ": " << r.status().message();
      EXPECT_EQ(r->code, 200);
      EXPECT_EQ(r->body.size(), total);
    }
    stop_watch();
  }
}

// Many requests at once on one shared connection, with answers shaped to
// overflow receive buffers: each one completes, the last in flight too.
TEST(CurlDriverTest, EveryConcurrentAnswerCompletes) {
  Script script;
  script.answer_frames = {16384, 16384, 16384, 16380};
  ScriptedServer server(script);
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  std::atomic<int> failed{0};
  for (int run = 0; run < 3; ++run) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 25; ++j) {
          auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
          auto r = (*transport)->Do(ctx, Post());
          cancel();
          if (!r.ok() || r->body.size() != 16384 * 3 + 16380) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace platform::kube
