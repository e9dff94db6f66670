// Streams (watches, lists read item by item) to an API server whose name
// has more than one address. The binary runs in a mount namespace of its
// own, with a hosts file where "localhost" is ::1 first and 127.0.0.1 next,
// as on a dual-stack host, while the API server listens on 127.0.0.1 alone.
// A binary of its own: the namespace is entered before any thread starts.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/errors.h"
#include "platform/kube/event_loop.h"
#include "platform/kube/transport.h"
#include "test/cluster/fixture.h"

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::kube::Json;
using platform::kube::Unstructured;
namespace kube = platform::kube;

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

// Enters a mount namespace of the process's own and mounts a hosts file
// there where "localhost" is ::1, then 127.0.0.1; nothing outside the
// process sees it. The kernel refuses a process with threads a namespace of
// its own, so this runs before main. Empty on success, else why not.
std::string EnterOwnHosts() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  // Mounts made here stay here.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making mounts private: ") + std::strerror(errno);
  }
  char path[] = "/tmp/dial-hosts-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::string("mkstemp: ") + std::strerror(errno);
  close(fd);
  std::ofstream(path) << "::1 localhost\n127.0.0.1 localhost\n";
  const int rc = mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr);
  const int err = errno;
  // The mount holds the file; its name is not needed.
  unlink(path);
  if (rc != 0) return std::string("mounting the hosts file: ") + std::strerror(err);
  return "";
}

const std::string& OwnHostsError() {
  static const std::string* error = new std::string(EnterOwnHosts());
  return *error;
}
// Before main, as said above.
[[maybe_unused]] const bool kOwnHostsEntered = OwnHostsError().empty();

// The addresses of "localhost" in the order a lookup gives them.
std::vector<std::string> LocalhostAddresses() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> out;
  if (getaddrinfo("localhost", "443", &hints, &found) != 0) return out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char host[INET6_ADDRSTRLEN] = "";
    const void* at =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
            : &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    inet_ntop(a->ai_family, at, host, sizeof host);
    out.push_back(host);
  }
  freeaddrinfo(found);
  return out;
}

// The port of "https://127.0.0.1:PORT".
std::string PortOf(const std::string& url) { return url.substr(url.rfind(':') + 1); }

class DialTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    if (!OwnHostsError().empty()) GTEST_SKIP() << OwnHostsError();
    ASSERT_EQ(LocalhostAddresses(), (std::vector<std::string>{"::1", "127.0.0.1"}));
    ClusterTest::SetUp();
  }

  // The admin's configuration with the server named `host`.
  kube::ClientConfig Config(const std::string& host) {
    auto cfg = kube::LoadClientConfig(cluster().admin_kubeconfig_path());
    EXPECT_TRUE(cfg.ok()) << cfg.status().message();
    cfg->host = host;
    cfg->qps = -1;
    return *cfg;
  }

  static Unstructured ConfigMap(const std::string& name) {
    return Unstructured(
        Json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}});
  }

  Context ctx_ = Context::Background();
};

// A listener on [::1]:`port` that takes no connection: its queue is full, so
// a connection attempt to it gets no answer (the kernel drops the SYN).
class FullListener {
 public:
  explicit FullListener(const std::string& port) {
    const int on = 1;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(std::stoi(port)));
    if (setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 0) != 0 ||
        (connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
         errno != EINPROGRESS)) {
      ADD_FAILURE() << "listening on [::1]:" << port << ": " << std::strerror(errno);
    }
  }
  ~FullListener() {
    close(filler_);
    close(listener_);
  }

 private:
  int listener_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
};

TEST_F(DialTest, StreamsReachTheAddressThatAnswers) {
  const std::string port = PortOf(cluster().server_url());
  const struct {
    const char* name;
    // [::1]:port takes no connection (else it refuses).
    bool unanswered;
  } cases[] = {
      {"the first address refuses", false},
      {"the first address does not answer", true},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FullListener> full;
    if (c.unanswered) full.emplace(port);
    // A client of its own: its streams make a connection of their own.
    auto client = kube::NewClient(Config("https://localhost:" + port));
    ASSERT_TRUE(client.ok()) << client.status().message();
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
      names.push_back("cm-" + std::to_string(made++));
      auto created = (*client)->Create(ctx_, kConfigMaps, ns(), ConfigMap(names.back()));
      ASSERT_TRUE(created.ok()) << created.status().message();
    }
    // A list read item by item, and a watch from its version, are streams.
    std::vector<std::string> listed;
    kube::ListOptions opts;
    opts.limit = 2;
    auto version = (*client)->ListItems(ctx_, kConfigMaps, ns(), opts, [&](Unstructured& item) {
      listed.push_back(item.GetName());
      return platform::Status();
    });
    ASSERT_TRUE(version.ok()) << version.status().message();
    EXPECT_EQ(listed.size(), static_cast<size_t>(made));
    EXPECT_EQ(std::vector<std::string>(listed.end() - 3, listed.end()), names);

    kube::ListOptions from;
    from.resource_version = *version;
    auto watch = (*client)->Watch(ctx_, kConfigMaps, ns(), from);
    ASSERT_TRUE(watch.ok()) << watch.status().message();
    const std::string added = "cm-" + std::to_string(made++);
    ASSERT_TRUE((*client)->Create(ctx_, kConfigMaps, ns(), ConfigMap(added)).ok());
    auto event = (*watch)->Next();
    ASSERT_TRUE(event.ok()) << event.status().message();
    ASSERT_TRUE(event->has_value());
    EXPECT_EQ((*event)->type, kube::kWatchAdded);
    EXPECT_EQ((*event)->object.GetName(), added);
    (*watch)->Stop();
  }
}

TEST_F(DialTest, AStreamNoAddressTakesNamesEveryAddressTried) {
  // A port nothing listens on, in either family: bound in both and held
  // (not listening, so connecting is refused) until the test ends, so that
  // no other process takes it meanwhile. The port the IPv6 socket drew may
  // be taken on IPv4: draw again.
  kube::OwnedFd v6, v4;
  sockaddr_in6 a6{};
  for (int attempt = 0; attempt < 20 && v4.get() < 0; ++attempt) {
    v6 = kube::OwnedFd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(v6.get(), 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
    a6 = {};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(v6.get(), reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
    socklen_t len = sizeof a6;
    ASSERT_EQ(getsockname(v6.get(), reinterpret_cast<sockaddr*>(&a6), &len), 0);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4.sin_port = a6.sin6_port;
    kube::OwnedFd s4(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(s4.get(), 0);
    if (bind(s4.get(), reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0) v4 = std::move(s4);
  }
  ASSERT_GE(v4.get(), 0) << "no port free in both families";
  const std::string port = std::to_string(ntohs(a6.sin6_port));

  auto transport = kube::Transport::New(Config("https://localhost:" + port));
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  kube::HttpRequest req;
  req.path = "/api/v1/configmaps?watch=true";
  auto stream = (*transport)->Stream(ctx_, req);
  ASSERT_TRUE(stream.ok()) << stream.status().message();
  auto head = (*stream)->WaitHead();
  ASSERT_FALSE(head.ok());
  EXPECT_TRUE(kube::IsConnectionRefused(head.status())) << head.status().message();
  EXPECT_NE(head.status().message().find("[::1]:" + port), std::string::npos)
      << head.status().message();
  EXPECT_NE(head.status().message().find("127.0.0.1:" + port), std::string::npos)
      << head.status().message();
}

}  // namespace
