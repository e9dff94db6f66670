#include "platform/rpc/poller.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/context/testing/eventually.h"

namespace platform::rpc {
namespace {

using platform::testing::Eventually;
using namespace std::chrono_literals;

// Before any gRPC object of this binary is made, as the agent calls it.
const bool kOwnPoller = (UseOwnPoller(), true);

// A loopback port that takes each connection and closes it at once,
// without a word: a peer that is there but does not speak gRPC.
class ClosingPeer {
 public:
  ClosingPeer() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) close(c);
      }
    });
  }
  ~ClosingPeer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  const int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The threads of this process named `name`.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    std::getline(comm, got);
    n += got == name;
  }
  return n;
}

// No call polls and the backup poller is off: only the poller sees the
// connect finish and the peer close, which ends the attempt at once
// rather than at gRPC's connect deadline of 20 s.
TEST(PollerTest, ConnectionProgressIsSeenWithoutACall) {
  ClosingPeer peer;
  auto ch = grpc::CreateChannel(peer.Target(), grpc::InsecureChannelCredentials());
  ch->GetState(/*try_to_connect=*/true);
  EXPECT_TRUE(
      Eventually([&] { return ch->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE; }, 10s));
}

TEST(PollerTest, OneThreadHoweverOftenStarted) {
  UseOwnPoller();
  UseOwnPoller();
  EXPECT_EQ(ThreadsNamed("grpc-poller"), 1);
  const char* interval = std::getenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS");
  ASSERT_NE(interval, nullptr);
  EXPECT_STREQ(interval, "0");
}

}  // namespace
}  // namespace platform::rpc
