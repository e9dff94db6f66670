// Watch streams against a real API server: a watch whose reader stalls
// holds up no other watch, and is held back by flow control rather than
// buffered by the client.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/testing/eventually.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/transport.h"
#include "test/cluster/fixture.h"

namespace {

using platform::Context;
using platform::kube::Json;
using platform::kube::Unstructured;
using platform::testing::Eventually;
namespace kube = platform::kube;

const kube::GroupVersionResource kWatchedConfigMaps{"", "v1", "configmaps"};

// The descriptors of this process's TCP connections to `port`.
std::vector<int> ConnectionsTo(int port) {
  std::vector<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int peer_port = -1;
    if (peer.ss_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    }
    if (peer_port == port) fds.push_back(fd);
  }
  closedir(d);
  return fds;
}

// What the process has read off the connection `fd` so far: the bytes its
// kernel received, less those still queued unread.
int64_t BytesTakenIn(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  int queued = 0;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      ioctl(fd, FIONREAD, &queued) != 0) {
    return 0;
  }
  return static_cast<int64_t>(info.tcpi_bytes_received) - queued;
}

// The connections of `now` not in `before`.
std::vector<int> Added(const std::vector<int>& before, const std::vector<int>& now) {
  std::vector<int> out;
  for (int fd : now) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) out.push_back(fd);
  }
  return out;
}

int64_t BytesTakenIn(const std::vector<int>& fds) {
  int64_t sum = 0;
  for (int fd : fds) sum += BytesTakenIn(fd);
  return sum;
}

// A watch stream whose lines a thread of its own keeps as they come.
class CountingReader {
 public:
  explicit CountingReader(std::unique_ptr<kube::HttpStream> s)
      : stream_(std::move(s)), thread_([this] {
          for (;;) {
            auto line = stream_->ReadLine();
            if (!line.ok() || !line->has_value()) return;
            std::lock_guard<std::mutex> l(mu_);
            lines_.push_back(std::move(**line));
          }
        }) {}
  ~CountingReader() {
    stream_->Cancel();
    thread_.join();
  }

  // Whether a line naming `text` has come.
  bool Saw(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<kube::HttpStream> stream_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

class WatchSharingTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    auto cfg = kube::LoadClientConfig(cluster().admin_kubeconfig_path());
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    cfg->qps = -1;
    auto c = kube::NewClient(*cfg);
    ASSERT_TRUE(c.ok()) << c.status().message();
    client_ = *c;
    auto t = kube::Transport::New(*cfg);
    ASSERT_TRUE(t.ok()) << t.status().message();
    transport_ = *t;
    const std::string& url = cluster().server_url();
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
  }

  // A watch of this test's config maps labelled group=`group`, its head in.
  std::unique_ptr<kube::HttpStream> Watch(const std::string& group) {
    kube::HttpRequest req;
    req.path =
        "/api/v1/namespaces/" + ns() + "/configmaps?watch=true&labelSelector=group%3D" + group;
    auto s = transport_->Stream(ctx_, req);
    EXPECT_TRUE(s.ok()) << s.status().message();
    if (!s.ok()) return nullptr;
    auto code = (*s)->WaitHead();
    EXPECT_TRUE(code.ok() && *code == 200)
        << (code.ok() ? std::to_string(*code) : code.status().message());
    return std::move(*s);
  }

  platform::Status Create(const std::string& name, const std::string& group, size_t size) {
    Unstructured cm(Json{{"apiVersion", "v1"},
                         {"kind", "ConfigMap"},
                         {"metadata", {{"name", name}, {"labels", {{"group", group}}}}},
                         {"data", {{"v", std::string(size, 'v')}}}});
    return client_->Create(ctx_, kWatchedConfigMaps, ns(), cm).status();
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<kube::Client> client_;
  std::shared_ptr<kube::Transport> transport_;
  int port_ = 0;
};

// A watch nobody reads is sent far more than every buffer on the way holds;
// the watches beside it still bring their events at once, the stalled one
// is held back by flow control rather than taken into the process (the
// transport pauses a stream at 8 MiB unread; a flow-control window and the
// framing may add a few MiB), and once read it brings its events in order
// from the first.
TEST_F(WatchSharingTest, AStalledWatchHoldsUpNoWatchBesideIt) {
  const std::vector<int> earlier = ConnectionsTo(port_);
  std::unique_ptr<kube::HttpStream> stalled = Watch("stalled");
  ASSERT_NE(stalled, nullptr);
  std::vector<std::unique_ptr<CountingReader>> live;
  for (int i = 0; i < 4; ++i) {
    auto s = Watch("live");
    ASSERT_NE(s, nullptr);
    live.push_back(std::make_unique<CountingReader>(std::move(s)));
  }
  // The watches' connections: the requests below take others.
  const std::vector<int> watch_connections = Added(earlier, ConnectionsTo(port_));
  const int64_t taken_before = BytesTakenIn(watch_connections);

  // About 48 MiB of events for the stalled watch.
  constexpr int kLarge = 50;
  constexpr size_t kSize = 960 << 10;
  for (int i = 0; i < kLarge; ++i) {
    ASSERT_TRUE(Create("big-" + std::to_string(i), "stalled", kSize).ok());
  }
  ASSERT_TRUE(Create("after", "live", 10).ok());
  for (auto& r : live) {
    EXPECT_TRUE(Eventually([&] { return r->Saw("\"after\""); }, std::chrono::seconds(15)));
  }
  const int64_t taken = BytesTakenIn(watch_connections) - taken_before;
  std::printf("%zu watch connections took in %lld bytes while one watch was not read\n",
              watch_connections.size(), static_cast<long long>(taken));
  constexpr int64_t kHeldBound = int64_t{12} << 20;
  EXPECT_LE(taken, kHeldBound);

  // Nothing lost: the server may close a watch that falls far behind, but
  // what arrives is the events in order, with no gap.
  int next = 0;
  for (; next < kLarge; ++next) {
    auto line = stalled->ReadLine();
    ASSERT_TRUE(line.ok()) << line.status().message();
    if (!line->has_value()) break;
    ASSERT_NE((*line)->find("\"big-" + std::to_string(next) + "\""), std::string::npos)
        << "event " << next;
  }
  EXPECT_GT(next, 0);
}

// Hundreds of watches share a few connections: the API server's limit of
// streams a connection carries (100 by default) decides how many.
TEST_F(WatchSharingTest, HundredsOfWatchesShareAFewConnections) {
  const std::vector<int> earlier = ConnectionsTo(port_);
  constexpr int kWatches = 300;
  std::vector<std::unique_ptr<kube::HttpStream>> watches;
  for (int i = 0; i < kWatches; ++i) {
    auto s = Watch("quiet-" + std::to_string(i));
    ASSERT_NE(s, nullptr);
    watches.push_back(std::move(s));
  }
  const size_t opened = Added(earlier, ConnectionsTo(port_)).size();
  std::printf("%d watches took %zu connections\n", kWatches, opened);
  EXPECT_GE(opened, 1u);
  EXPECT_LE(opened, 4u);
  // And they all still stream.
  auto last = std::make_unique<CountingReader>(std::move(watches.back()));
  ASSERT_TRUE(Create("late", "quiet-" + std::to_string(kWatches - 1), 10).ok());
  EXPECT_TRUE(Eventually([&] { return last->Saw("\"late\""); }, std::chrono::seconds(15)));
}

}  // namespace
