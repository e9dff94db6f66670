/*
 * Runs the profiling server on a real loopback socket and reads the feature flag through a fake
 * Kubernetes reader. The server cases share a fixture that runs the blocking runnable on its own
 * thread, learns the chosen port through a callback and then talks to it over HTTP. A test has to
 * stop the server before it looks at the returned status or the closing log records. The flag case
 * needs no server and rewrites one config map between reads.
 */
#include "agent/pkg/pprof/pprof.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "extension-framework/pkg/pelagon/testing/fake_reader.h"
#include "platform/context/testing/eventually.h"
#include "platform/log/testing/log_capture.h"

namespace agent::pkg::pprof {
namespace {

namespace pelagon = extension_framework::pkg::pelagon;
namespace kubereader = extension_framework::pkg::kubereader;
namespace config = extension_framework::pkg::config;

// Each Start needs a Stop, because destroying a std::thread that is still joinable terminates the
// process.
class ServerTest : public ::testing::Test {
 protected:
  // Port 0 keeps parallel runs from colliding. Returns once a port is known or the server has
  // ended, so a failed listen shows at once instead of after 10 seconds.
  void Start(std::string address = "localHost:0") {
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx, address] {
      // Blocks here until the context ends. result_ is a plain field, so the test thread may read
      // it only after the join in Stop.
      result_ = Server(log_.logger(), address, [this](int p) { port_ = p; })(ctx);
      done_ = true;
    });
    EXPECT_TRUE(platform::testing::Eventually([this] { return port_ != 0 || done_; },
                                              std::chrono::seconds(10)))
        << "the server neither listened nor ended";
  }
  // Cancels first: a listening server returns only when its context ends, so joining before that
  // would wait forever.
  void Stop() {
    cancel_();
    runner_.join();
  }
  // The result is false only when no response came; an answer such as 404 still counts as a
  // result.
  httplib::Result Get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    return c.Get(path);
  }

  platform::log_::testing::LogCapture log_;
  platform::CancelFunc cancel_;
  std::thread runner_;
  std::atomic<int> port_{0};
  std::atomic<bool> done_{false};
  platform::Status result_;
};

TEST_F(ServerTest, ServesTheEndpointsAndShutsDownWithItsContext) {
  Start();
  ASSERT_GT(port_.load(), 0);
  auto cmd = Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->status, 200);
  EXPECT_NE(cmd->body.find("pprof_test"), std::string::npos);
  auto index = Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("cmdline"), std::string::npos);
  EXPECT_EQ(Get("/debug/pprof/heap")->status, 404);
  EXPECT_EQ(Get("/debug/pprof/trace")->status, 501);
  // The pprof tool takes a count above 0 to mean that symbol lookup is available; it is not a
  // tally of symbols.
  EXPECT_EQ(Get("/debug/pprof/symbol")->body, "num_symbols: 1\n");
  char addr[32];
  // Formats the address of a C library function in hexadecimal, the form the lookup takes after
  // the question mark.
  std::snprintf(addr, sizeof addr, "%p", reinterpret_cast<void*>(&std::abort));
  auto sym = Get(std::string("/debug/pprof/symbol?") + addr);
  ASSERT_TRUE(sym);
  EXPECT_NE(sym->body.find("abort"), std::string::npos) << sym->body;
  auto prof = Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->status, 200);
  EXPECT_FALSE(prof->body.empty());
  Stop();
  EXPECT_TRUE(result_.ok()) << result_.message();
  auto recs = log_.Records();
  // At least two records are needed, or size() - 2 below would wrap round to a huge index.
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[recs.size() - 2]["msg"], "shutting down pprof server");
  EXPECT_EQ(recs.back()["msg"], "ending pprof server");
  EXPECT_EQ(log_.WithMessage("starting pprof server")[0]["host"], "localHost");
}

// A profile holds a server thread and the profiler for its whole length, so
// a long one is refused at once rather than served.
TEST_F(ServerTest, ProfileLongerThanTheLimitIsRefused) {
  Start();
  ASSERT_GT(port_.load(), 0);
  // The bound is exclusive: 60 itself is refused. The last value is the largest signed 64-bit
  // number, which would overflow if turned into a finer unit.
  for (const char* seconds : {"60", "86400", "9223372036854775807"}) {
    SCOPED_TRACE(seconds);
    httplib::Client c("127.0.0.1", port_);
    // Far shorter than the shortest profile asked for, so a server that began profiling instead of
    // refusing would time out and fail the check.
    c.set_read_timeout(std::chrono::seconds(5));
    auto prof = c.Get(std::string("/debug/pprof/profile?seconds=") + seconds);
    ASSERT_TRUE(prof);
    EXPECT_EQ(prof->status, 400);
    EXPECT_EQ(prof->body, "profile duration exceeds the server's limit of 60s\n");
  }
  Stop();
  EXPECT_TRUE(result_.ok()) << result_.message();
}

TEST_F(ServerTest, ListenFailures) {
  Start();
  const int taken = port_;
  // Bounded, so that a listen that wrongly succeeds cannot hang the test.
  auto [ctx, cancel] =
      platform::WithTimeout(platform::Context::Background(), std::chrono::seconds(2));
  platform::Status st = Server(log_.logger(), "localHost:" + std::to_string(taken))(ctx);
  // rfind from position 0 tests for a prefix; the system's own error text after it is left open.
  EXPECT_EQ(st.message().rfind("could not listen on pprof port: ", 0), 0u) << st.message();
  // Names that resolve beyond loopback are refused.
  st = Server(log_.logger(), "0.0.0.0:0")(ctx);
  EXPECT_EQ(st.message(),
            "could not listen on pprof port: listen tcp 0.0.0.0: not a loopback address");
  cancel();
  Stop();
}

TEST(GetFlagTest, OnlyExactlyEnabledSwitchesOn) {
  setenv("POD_NAMESPACE", "ns", 1);
  auto cfg = std::make_shared<config::Config>();
  cfg->pelagon_config = std::make_shared<pelagon::PelagonConfig>();
  cfg->pelagon_config->feature_flag_ns = "ns";
  cfg->pelagon_config->feature_flag_cm = "pxq-feature-flags";
  cfg->auth_config = std::make_shared<extension_framework::pkg::auth::AuthConfig>();
  cfg->proxy_config = std::make_shared<extension_framework::pkg::proxy::ProxyConfig>();
  auto reader = std::make_shared<pelagon::testing::FakeReader>();
  // Hands out the same fake on each call, so a config map set between two reads is seen by the
  // second.
  config::ReaderFactory readers = [&](const platform::kube::ClientConfig&)
      -> platform::Result<std::shared_ptr<kubereader::KubeReader>> {
    return std::shared_ptr<kubereader::KubeReader>(reader);
  };
  // No config map has been set yet: its absence is an error, not a flag that is off.
  auto missing = GetFlag({}, cfg, kPprofFlag, readers);
  EXPECT_EQ(missing.status().message(),
            "error getting feature flag: configmaps \"pxq-feature-flags\" not found");
  struct Case {
    std::string value;
    bool on;
  } cases[] = {{"enabled", true}, {"Enabled", false}, {"enabled ", false}, {"", false}};
  for (const Case& c : cases) {
    kubereader::ConfigMapData cm;
    cm.has_binary_data = true;
    cm.binary_data[kPprofFlag] = c.value;
    reader->SetConfigMap("ns", "pxq-feature-flags", cm);
    auto got = GetFlag({}, cfg, kPprofFlag, readers);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.on) << "'" << c.value << "'";
  }
}

}  // namespace
}  // namespace agent::pkg::pprof
