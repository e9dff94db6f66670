#include "platform/manager/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/testing/eventually.h"
#include "platform/manager/testing/loopback.h"

namespace platform::manager {
namespace {

using platform::testing::Eventually;

// A connection from 127.0.0.<host> to 127.0.0.1:<port>, closed with it; a
// receive buffer of `receive_buffer` bytes when not 0, so that an answer
// not read stays with the server.
class Connection {
 public:
  Connection(int port, int host = 1, int receive_buffer = 0)
      : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    connected_ = testing::ConnectFrom(fd_, host, port);
  }
  ~Connection() { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  // True once the server has closed its side, or reset the connection
  // before any of its answer came.
  bool Closed() const {
    char c;
    const ssize_t n = recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // True once some of the answer has come.
  bool HasData() const {
    char c;
    return recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 1;
  }
  bool Send(const std::string& data) const {
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Sends `request` and reads the answer until the server closes (empty
  // after 5 s without it).
  std::string RoundTrip(const std::string& request) const {
    if (!Send(request)) return "";
    std::string out;
    char buf[4096];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return "";
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return n == 0 ? out : "";
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::unique_ptr<HttpServer> Serve(HttpServerOptions opts) {
  opts.bind_address = "127.0.0.1:0";
  auto s = HttpServer::Start(std::move(opts), {{"/healthz", [] {
                                                  HttpResponse r;
                                                  r.body = "ok";
                                                  return r;
                                                }}});
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// A handler that holds the server's thread until released.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  HttpResponse Pass() {
    entered.set_value();
    opened.wait();
    return HttpResponse{};
  }
};

// What the kernel holds unacknowledged in the send queues of the sockets on
// 127.0.0.1:`port`, those a server has let go of included.
struct SendQueues {
  size_t bytes = 0;
  // Sockets that hold any.
  int sockets = 0;
};

SendQueues ServerSendQueues(int port) {
  // The kernel's table may show a socket twice, or not at all, while others
  // come and go during the read: two reads, each socket once by its peer.
  std::map<std::string, size_t> held;
  for (int read = 0; read < 2; ++read) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue ..."
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues;
      if (!(fields >> sl >> local >> remote >> state >> queues)) continue;
      if (local.substr(0, 9) != "0100007F:" || std::stoi(local.substr(9), nullptr, 16) != port) {
        continue;
      }
      const size_t tx = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
      if (tx > 0) held[remote] = std::max(held[remote], tx);
    }
  }
  SendQueues q;
  for (const auto& [remote, tx] : held) {
    q.bytes += tx;
    ++q.sockets;
  }
  return q;
}

const char kOk[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
    "Connection: close\r\n\r\nok";
const char kProbe[] = "GET /healthz HTTP/1.1\r\n\r\n";

TEST(HttpServerTest, AnswersEachRequestOnceAndCloses) {
  auto s = Serve({});
  ASSERT_NE(s, nullptr);
  const std::string long_head =
      "GET /healthz HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n";
  struct Case {
    std::string request;
    std::string status_line;  // or the whole answer when it starts with "HTTP/1.1 200"
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", kOk},
      {"GET /healthz?verbose HTTP/1.0\r\n\r\n", kOk},
      {"HEAD /healthz HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n"},
      {"POST /healthz HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {long_head, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    Connection conn(s->Port());
    ASSERT_TRUE(conn.connected());
    const std::string got = conn.RoundTrip(c.request);
    if (c.status_line.rfind("HTTP/1.1 200", 0) == 0) {
      EXPECT_EQ(got, c.status_line);
    } else {
      EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line);
    }
  }
}

// One address holds at most its share; a new connection from it replaces its
// oldest one still waiting for a request, so a client that shares the
// address with a flood still gets its answer.
TEST(HttpServerTest, OneAddressHoldsAtMostItsShareAndItsOldestGoes) {
  HttpServerOptions o;
  o.max_connections_per_peer = 8;
  o.header_timeout = std::chrono::minutes(5);
  auto s = Serve(o);
  ASSERT_NE(s, nullptr);
  std::vector<std::unique_ptr<Connection>> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<Connection>(s->Port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  Connection other_address(s->Port(), 3);
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < 12; ++i) {
      if (!silent[i]->Closed()) return false;
    }
    return true;
  }));
  for (int i = 12; i < 20; ++i) EXPECT_FALSE(silent[i]->Closed()) << i;
  EXPECT_FALSE(other_address.Closed());

  Connection probe(s->Port());
  EXPECT_EQ(probe.RoundTrip("GET /healthz HTTP/1.1\r\n\r\n"), kOk);
  EXPECT_TRUE(Eventually([&] { return silent[12]->Closed(); }));
  for (int i = 13; i < 20; ++i) EXPECT_FALSE(silent[i]->Closed()) << i;
}

TEST(HttpServerTest, AllAddressesTogetherHoldAtMostTheTotal) {
  HttpServerOptions o;
  o.max_connections = 4;
  o.header_timeout = std::chrono::minutes(5);
  auto s = Serve(o);
  ASSERT_NE(s, nullptr);
  std::vector<std::unique_ptr<Connection>> silent;
  for (int host = 2; host < 8; ++host) {
    silent.push_back(std::make_unique<Connection>(s->Port(), host));
    ASSERT_TRUE(silent.back()->connected());
  }
  ASSERT_TRUE(Eventually([&] { return silent[0]->Closed() && silent[1]->Closed(); }));
  for (int i = 2; i < 6; ++i) EXPECT_FALSE(silent[i]->Closed()) << i;
}

// A connection taken in the same round as newcomers after it has had no
// chance to be read yet: a newcomer that only it could make room for waits
// for the next poll, which reads the request sent meanwhile.
TEST(HttpServerTest, ANewcomerNeverReplacesAConnectionNotYetPolled) {
  // Two handlers that hold the server's thread until released.
  Gate first, second;
  HttpServerOptions o;
  o.bind_address = "127.0.0.1:0";
  o.max_connections_per_peer = 1;
  o.header_timeout = std::chrono::minutes(5);
  auto started = HttpServer::Start(o, {{"/healthz",
                                        [] {
                                          HttpResponse r;
                                          r.body = "ok";
                                          return r;
                                        }},
                                       {"/first", [&] { return first.Pass(); }},
                                       {"/second", [&] { return second.Pass(); }}});
  ASSERT_TRUE(started.ok()) << started.status().message();
  auto s = std::move(started).value();
  Connection holder(s->Port(), 9);
  ASSERT_TRUE(holder.Send("GET /first HTTP/1.1\r\n\r\n"));
  first.entered.get_future().wait();
  // Queued while the thread waits: the probe, a connection whose request
  // holds the thread again in the next round of connections taken, and a
  // newcomer of the probe's address.
  Connection probe(s->Port());
  Connection stall(s->Port(), 10);
  ASSERT_TRUE(stall.Send("GET /second HTTP/1.1\r\n\r\n"));
  Connection newcomer(s->Port());
  ASSERT_TRUE(probe.connected() && newcomer.connected());
  first.open.set_value();
  second.entered.get_future().wait();
  // The probe has been taken, not yet polled; its request comes now.
  ASSERT_TRUE(probe.Send(kProbe));
  second.open.set_value();

  EXPECT_EQ(probe.RoundTrip(""), kOk);
  EXPECT_NE(holder.RoundTrip(""), "");
  EXPECT_NE(stall.RoundTrip(""), "");
  // The newcomer got the probe's place once the probe was done.
  EXPECT_EQ(newcomer.RoundTrip(kProbe), kOk);
}

// A connection whose request has not come keeps its place for the grace
// after its client connected, though the server polls meanwhile; silent
// beyond it, it gives way to a newcomer of its address.
TEST(HttpServerTest, AConnectionKeepsItsPlaceForTheGraceBeforeItsRequest) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    // The request its client sends 200 ms after connecting.
    bool answered;
  } cases[] = {
      {"within the grace", std::chrono::minutes(1), true},
      {"beyond it", std::chrono::milliseconds(50), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions o;
    o.max_connections_per_peer = 1;
    o.header_timeout = std::chrono::minutes(5);
    o.request_grace = c.grace;
    auto s = Serve(o);
    ASSERT_NE(s, nullptr);
    Connection first(s->Port());
    ASSERT_TRUE(first.connected());
    // Taken and polled by now; the newcomer makes the server poll again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Connection newcomer(s->Port());
    ASSERT_TRUE(newcomer.connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(first.RoundTrip(kProbe) == kOk, c.answered);
    EXPECT_EQ(newcomer.RoundTrip(kProbe), kOk);
  }
}

// A newcomer waiting for room whose client has left already is dropped, so
// that the server goes on taking the others.
TEST(HttpServerTest, AWaitingNewcomerWhoseClientLeftHoldsUpNoOne) {
  HttpServerOptions o;
  o.max_connections_per_peer = 1;
  o.header_timeout = std::chrono::minutes(5);
  o.request_grace = std::chrono::minutes(1);
  auto s = Serve(o);
  ASSERT_NE(s, nullptr);
  Connection first(s->Port());
  ASSERT_TRUE(first.connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (bool wait : {false, true}) {
    Connection gone(s->Port());
    ASSERT_TRUE(gone.connected());
    // Left before the server took it, or while it waits.
    if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Connection other(s->Port(), 3);
  EXPECT_EQ(other.RoundTrip(kProbe), kOk);
  EXPECT_FALSE(first.Closed());
}

// Silent connections that reopen as soon as they are dropped, `each` from
// each of `hosts` addresses, keep one address (and the whole server) at its
// limits while a probe from a flooding address comes every 100 ms, waiting
// `wait` between connect and request.
void FloodAtTheLimit(int hosts, int each, std::chrono::microseconds wait) {
  auto s = Serve({});
  ASSERT_NE(s, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::vector<std::thread> flood;
  for (int host = 1; host <= hosts; ++host) {
    flood.emplace_back([&, host] {
      std::vector<std::unique_ptr<Connection>> held;
      for (int i = 0; i < each; ++i) {
        held.push_back(std::make_unique<Connection>(s->Port(), host));
      }
      while (!stop.load()) {
        for (auto& c : held) {
          if (c->Closed()) {
            c = std::make_unique<Connection>(s->Port(), host);
            ++reopened;
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Connection probe(s->Port());
    std::this_thread::sleep_for(wait);
    answered += probe.RoundTrip(kProbe) == kOk ? 1 : 0;
  }
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(answered, 20);
  // The probes replaced flood connections, which came back.
  EXPECT_GT(reopened.load(), 0);
}

// Under such a flood every probe is answered, also one that takes a
// moment between connect and request while its address opens far more
// connections than its share.
TEST(HttpServerTest, AFloodAtTheLimitCostsNoProbe) {
  struct Case {
    int hosts;
    int each;
    std::chrono::microseconds wait;
  } cases[] = {
      {8, 8, std::chrono::microseconds(0)},
      {1, 64, std::chrono::microseconds(2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.hosts << " x " << c.each << ", " << c.wait.count() << " us");
    FloodAtTheLimit(c.hosts, c.each, c.wait);
  }
}

// Clients that never read a large answer: its bytes are held once while it
// is shared, and within the bound when every answer is new; either way a
// new client is still answered, in place of the oldest of them.
TEST(HttpServerTest, UnreadAnswersAreBoundedAndGiveWay) {
  // More than the kernel would take off an unread connection on its own.
  constexpr size_t kBody = 8 << 20;
  struct Case {
    const char* name;
    std::chrono::milliseconds shared_answer_age;
    // Answers made for the 64 clients.
    int made;
  } cases[] = {
      {"shared", std::chrono::minutes(1), 1},
      {"each its own", std::chrono::milliseconds(0), 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> made{0};
    HttpServerOptions o;
    o.bind_address = "127.0.0.1:0";
    o.header_timeout = std::chrono::minutes(5);
    o.write_timeout = std::chrono::minutes(5);
    o.max_answer_bytes = 3 * kBody + 4096;
    o.shared_answer_age = c.shared_answer_age;
    auto started = HttpServer::Start(o, {{"/healthz",
                                          [] {
                                            HttpResponse r;
                                            r.body = "ok";
                                            return r;
                                          }},
                                         {"/big", [&] {
                                            ++made;
                                            HttpResponse r;
                                            r.body.assign(kBody, 'x');
                                            return r;
                                          }}});
    ASSERT_TRUE(started.ok()) << started.status().message();
    auto s = std::move(started).value();
    std::vector<std::unique_ptr<Connection>> idle;
    size_t most = 0;
    for (int i = 0; i < 64; ++i) {
      idle.push_back(std::make_unique<Connection>(s->Port(), 10 + i / 8, 4096));
      ASSERT_TRUE(idle.back()->Send("GET /big HTTP/1.1\r\n\r\n"));
      most = std::max(most, s->AnswerBytesHeld());
    }
    // Every request has been read once its answer has begun or its
    // connection has been dropped for a newer answer. Making 64 answers of
    // 8 MiB takes a while under the sanitizers.
    ASSERT_TRUE(Eventually(
        [&] {
          for (auto& i : idle) {
            if (!i->HasData() && !i->Closed()) return false;
          }
          return true;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(made.load(), c.made);
    most = std::max(most, s->AnswerBytesHeld());
    EXPECT_LE(most, o.max_answer_bytes);
    // Something is held, or the test shows nothing.
    EXPECT_GT(s->AnswerBytesHeld(), kBody);

    Connection probe(s->Port(), 50);
    EXPECT_EQ(probe.RoundTrip(kProbe), kOk);
    EXPECT_LE(s->AnswerBytesHeld(), o.max_answer_bytes);
  }
}

// Answers their clients never read, whether the server has handed all of
// one to the kernel or not: the kernel holds them only for the connections
// the server counts, and for none once these have run out of time or the
// server has stopped, while the clients still hold their ends.
TEST(HttpServerTest, TheKernelHoldsUnreadAnswersOnlyForConnectionsCounted) {
  struct Case {
    const char* name;
    // Within the kernel's send buffer, or beyond it.
    size_t body;
    // Ends by stopping the server rather than by the write time-out.
    bool stop;
  } cases[] = {
      {"handed over, timed out", 64 << 10, false},
      {"partly unsent, timed out", 2 << 20, false},
      {"handed over, stopped", 64 << 10, true},
      {"partly unsent, stopped", 2 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions o;
    o.bind_address = "127.0.0.1:0";
    o.max_connections = 4;
    o.header_timeout = std::chrono::minutes(5);
    o.write_timeout = c.stop ? std::chrono::minutes(5) : std::chrono::milliseconds(300);
    auto started = HttpServer::Start(o, {{"/big", [&] {
                                            HttpResponse r;
                                            r.body.assign(c.body, 'x');
                                            return r;
                                          }}});
    ASSERT_TRUE(started.ok()) << started.status().message();
    auto s = std::move(started).value();
    const int port = s->Port();
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < 16; ++i) {
      clients.push_back(std::make_unique<Connection>(port, 10 + i, 4096));
      ASSERT_TRUE(clients.back()->Send("GET /big HTTP/1.1\r\n\r\n"));
      ASSERT_TRUE(Eventually([&] { return clients.back()->HasData(); })) << i;
      EXPECT_LE(ServerSendQueues(port).sockets, 4) << i;
    }
    if (c.stop) s.reset();
    EXPECT_TRUE(Eventually([&] { return ServerSendQueues(port).bytes == 0; }));
  }
}

// A burst of connects while the server's thread is busy waits in the listen
// queue, as long as the system lets it be, instead of being refused.
TEST(HttpServerTest, AConnectBurstWaitsInTheListenQueue) {
  constexpr int kBurst = 300;
  int system_limit = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> system_limit;
  if (system_limit < kBurst) GTEST_SKIP() << "net.core.somaxconn is " << system_limit;
  Gate gate;
  HttpServerOptions o;
  o.bind_address = "127.0.0.1:0";
  auto started = HttpServer::Start(o, {{"/hold", [&] { return gate.Pass(); }}});
  ASSERT_TRUE(started.ok()) << started.status().message();
  auto s = std::move(started).value();
  Connection holder(s->Port(), 9);
  ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\n\r\n"));
  gate.entered.get_future().wait();
  std::vector<int> burst;
  for (int i = 0; i < kBurst; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    testing::ConnectFrom(fd, 1, s->Port());
    burst.push_back(fd);
  }
  // Connected once the kernel has queued them for the server.
  auto connected = [&] {
    int n = 0;
    for (int fd : burst) {
      pollfd p{fd, POLLOUT, 0};
      n += poll(&p, 1, 0) == 1 && p.revents == POLLOUT ? 1 : 0;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return connected() == kBurst; }, std::chrono::seconds(2)))
      << connected() << " of " << kBurst;
  gate.open.set_value();
  for (int fd : burst) close(fd);
  EXPECT_NE(holder.RoundTrip(""), "");
}

// Out of descriptors, the listener rests instead of spinning on accept, and
// serves again once descriptors come back; in a child, whose descriptor
// limit can be lowered.
TEST(HttpServerTest, OutOfDescriptorsTheServerRestsAndServesAgain) {
  // A fresh process of the test's own, without the threads earlier tests
  // left: the thread sanitizer refuses threads after a fork of a process
  // that has any.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HttpServerOptions o;
        o.bind_address = "127.0.0.1:0";
        auto started = HttpServer::Start(o, {{"/healthz", [] {
                                                HttpResponse r;
                                                r.body = "ok";
                                                return r;
                                              }}});
        if (!started.ok()) _exit(1);
        auto s = std::move(started).value();
        Connection waiting(s->Port());
        if (!waiting.connected()) _exit(2);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
        std::vector<int> fillers;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
        auto cpu = [] {
          rusage u{};
          getrusage(RUSAGE_SELF, &u);
          return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
                 (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
        };
        const long before = cpu();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long spent = cpu() - before;
        for (int fd : fillers) close(fd);
        // A busy loop takes about all of the 500 ms.
        if (spent > 100) {
          std::fprintf(stderr, "%ld ms of CPU in 500 ms\n", spent);
          _exit(4);
        }
        const std::string got = waiting.RoundTrip(kProbe);
        if (got != kOk) {
          std::fprintf(stderr, "answer: %s\n", got.c_str());
          _exit(5);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpServerTest, AConnectionWithoutARequestHeadInTimeIsDropped) {
  HttpServerOptions o;
  o.header_timeout = std::chrono::milliseconds(200);
  auto s = Serve(o);
  ASSERT_NE(s, nullptr);
  Connection silent(s->Port());
  Connection slow(s->Port());
  ASSERT_TRUE(silent.connected() && slow.connected());
  ASSERT_TRUE(slow.Send("GET /healthz HTTP/1.1\r\n"));
  EXPECT_TRUE(Eventually([&] { return silent.Closed() && slow.Closed(); }));
}

TEST(HttpServerTest, AnAddressInUseIsAnError) {
  auto s = Serve({});
  ASSERT_NE(s, nullptr);
  HttpServerOptions o;
  o.bind_address = "127.0.0.1:" + std::to_string(s->Port());
  auto second = HttpServer::Start(o, {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(),
            "listen tcp " + o.bind_address + ": bind: Address already in use");
  o.bind_address = "no-port";
  EXPECT_EQ(HttpServer::Start(o, {}).status().message(),
            "listen tcp no-port: missing port in address");
}

}  // namespace
}  // namespace platform::manager
