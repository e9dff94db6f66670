/*
 * Tests dialling ahead against a test control-plane server on localhost, with a forwarder that
 * counts connections and a fake reader that counts settings reads. SetUp starts the server before
 * the forwarder that needs its port, writes the CA to a file and lets Reset build the
 * configuration. A test then changes config_ or reader_ before it constructs a DialsAhead, since
 * the dials start in that constructor. The tests cover the order in which connections are handed
 * out, where each error appears, and destruction during a dial.
 */
#include "extension-framework/pkg/config/dial_ahead.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "extension-framework/pkg/pelagon/testing/fake_reader.h"
#include "extension-framework/pkg/pelagon/testing/net.h"
#include "platform/context/testing/eventually.h"
#include "test/controlplane/certs.h"
#include "test/controlplane/server.h"

namespace extension_framework::pkg::config {
namespace {

using platform::testing::Eventually;

// The control plane behind a forwarder that counts the TLS connections
// made to it, and a builder of contexts that dial it without a proxy.
class DialsAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start().ok());
    forwarder_ = std::make_unique<pelagon::testing::Forwarder>(server_.port());
    setenv("POD_NAMESPACE", "pod-ns", 1);
    // The process id keeps test processes that share a temporary directory from overwriting each
    // other's file.
    ca_path_ = ::testing::TempDir() + "/dial_ahead_ca_" + std::to_string(getpid()) + ".pem";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any dial reads it.
    std::ofstream(ca_path_) << ca_.root().cert_pem;
    Reset();
  }
  // A configuration that dials the control plane, and settings that read.
  void Reset() {
    reader_->SetError(platform::Status());
    // A new object for each case, so that an address or timeout set by one case does not carry
    // into the next.
    config_ = DefaultConfig();
    config_->pelagon_config->server_url = "localhost:" + std::to_string(forwarder_->port());
    // The dial goes to localhost, so the name to expect is given separately; it is the \"cp\" that
    // the test CA is made with.
    config_->pelagon_config->server_name = "cp";
    config_->pelagon_config->ca_bundle = ca_path_;
    config_->pelagon_config->connect_timeout = std::chrono::seconds(10);
  }
  void TearDown() override {
    unsetenv("POD_NAMESPACE");
    std::remove(ca_path_.c_str());
  }

  // Each context built gets the same fake reader, so its read count and its error apply to all of
  // them.
  ContextBuilder Builder() {
    return NewContextBuilder(config_, {})
        .WithReaderFactory([reader = reader_](const platform::kube::ClientConfig&)
                               -> platform::Result<std::shared_ptr<kubereader::KubeReader>> {
          return std::shared_ptr<kubereader::KubeReader>(reader);
        });
  }
  size_t Connections() const { return forwarder_->server_names().size(); }

  platform::Context ctx_ = platform::Context::Background();
  // The CA, leaf and server must stay in this order, as each is initialised from the ones above
  // it.
  test::controlplane::TestCA ca_{"cp"};
  test::controlplane::KeyPair leaf_ = ca_.Leaf();
  test::controlplane::ControlPlaneServer server_{{ca_.Chain(leaf_), leaf_.key_pem, "", 0}};
  std::unique_ptr<pelagon::testing::Forwarder> forwarder_;
  std::shared_ptr<pelagon::testing::FakeReader> reader_ =
      std::make_shared<pelagon::testing::FakeReader>();
  std::string ca_path_;
  std::shared_ptr<Config> config_;
};

TEST_F(DialsAheadTest, DialsBeforeAnyTakeAndHandsThatConnectionOutFirst) {
  DialsAhead ahead(ctx_, Builder(), {"sync", "health"});
  // Nothing has been taken yet, so these two connections, one per name, can only come from the
  // constructor's dials.
  ASSERT_TRUE(Eventually([&] { return Connections() == 2; }, std::chrono::seconds(20)))
      << Connections();
  // Settings are read before dialling, so with both connections made this count is a settled
  // baseline.
  const int settings_reads = reader_->reads();

  std::unique_ptr<ClientContext> sync = ahead.Take("sync");
  auto pc = sync->PelagonContext();
  ASSERT_TRUE(pc.ok()) << pc.status().message();
  auto first = (*pc)->GetConnection(ctx_);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_NE((*first)->Channel(), nullptr);
  EXPECT_EQ(Connections(), 2u);
  EXPECT_EQ(reader_->reads(), settings_reads);
  // The same control-plane context from then on, and it dials anew.
  EXPECT_EQ(*sync->PelagonContext(), *pc);
  auto second = (*pc)->GetConnection(ctx_);
  ASSERT_TRUE(second.ok()) << second.status().message();
  // Two dialled ahead plus this one makes three.
  EXPECT_EQ(Connections(), 3u);

  // A name taken already, or never dialled, gets a fresh context.
  for (const char* name : {"sync", "other"}) {
    auto fresh = ahead.Take(name)->PelagonContext();
    ASSERT_TRUE(fresh.ok()) << name;
    EXPECT_GT(reader_->reads(), settings_reads) << name;
    // Building the control-plane context reads settings but does not dial, so the count stays at
    // three.
    EXPECT_EQ(Connections(), 3u) << name;
  }
}

TEST_F(DialsAheadTest, EachFailureComesBackWhereAFreshContextGivesIt) {
  // The listener is gone when the lambda returns, which leaves a port number with nothing
  // listening on it.
  const std::string unreachable = [] {
    pelagon::testing::LoopbackListener closed([](int) {});
    return "localhost:" + std::to_string(closed.port());
  }();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // The error of PelagonContext, else of the first GetConnection.
    std::string settings_error;
    std::string dial_error;
  } cases[] = {
      {"settings unreadable", [&] { reader_->SetError(platform::Status::Error("forbidden")); },
       "getting proxy configuration: read PoP config: forbidden", ""},
      {"control plane unreachable",
       [&] {
         config_->pelagon_config->server_url = unreachable;
         // Keeps the case short: the expected error is the deadline's, so the dial lasts until
         // this timeout.
         config_->pelagon_config->connect_timeout = std::chrono::milliseconds(300);
       },
       "", "could not connect to QALM endpoint: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    Reset();
    c.arrange();
    DialsAhead ahead(ctx_, Builder(), {"sync"});
    std::unique_ptr<ClientContext> cc = ahead.Take("sync");
    // Waits for the dial to end, so the read that should fail is over before the error is cleared
    // below.
    auto pc = cc->PelagonContext();
    if (!c.settings_error.empty()) {
      EXPECT_EQ(pc.status().message(), c.settings_error) << c.name;
      // Read again at the next call, as a fresh context does.
      reader_->SetError(platform::Status());
      EXPECT_TRUE(cc->PelagonContext().ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(pc.ok()) << c.name << ": " << pc.status().message();
    EXPECT_EQ((*pc)->GetConnection(ctx_).status().message(), c.dial_error) << c.name;
  }
}

TEST_F(DialsAheadTest, GoingEndsTheDialsStillRunning) {
  // Takes connections and never answers their handshake.
  pelagon::testing::LoopbackListener silent([](int) {});
  config_->pelagon_config->server_url = "localhost:" + std::to_string(silent.port());
  // With an hour to connect, only cancellation can end this dial within the test's time.
  config_->pelagon_config->connect_timeout = std::chrono::hours(1);
  auto ahead = std::make_unique<DialsAhead>(ctx_, Builder(), std::vector<std::string>{"sync"});
  std::unique_ptr<ClientContext> cc = ahead->Take("sync");
  // Joins the dial's thread, so it returns promptly only if the dial was cancelled first. The
  // context taken above keeps its share of the Dial.
  ahead.reset();
  auto pc = cc->PelagonContext();
  ASSERT_TRUE(pc.ok()) << pc.status().message();
  EXPECT_FALSE((*pc)->GetConnection(ctx_).ok());
}

}  // namespace
}  // namespace extension_framework::pkg::config
