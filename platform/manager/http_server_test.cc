#include "platform/manager/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/context/testing/eventually.h"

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
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000000 | static_cast<uint32_t>(host));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                 connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Connection() { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  // True once the server has closed its side.
  bool Closed() const {
    char c;
    return recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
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
  struct Gate {
    std::promise<void> entered;
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    HttpResponse Pass() {
      entered.set_value();
      opened.wait();
      return HttpResponse{};
    }
  } first, second;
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

// Silent connections that reopen as soon as they are dropped keep one
// address and the whole server at their limits; a probe from the flooding
// address every 100 ms is answered every time.
TEST(HttpServerTest, AFloodAtTheLimitCostsNoProbe) {
  auto s = Serve({});
  ASSERT_NE(s, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::vector<std::thread> flood;
  for (int host = 1; host <= 8; ++host) {
    flood.emplace_back([&, host] {
      std::vector<std::unique_ptr<Connection>> held;
      for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<Connection>(s->Port(), host));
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
    answered += probe.RoundTrip(kProbe) == kOk ? 1 : 0;
  }
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(answered, 20);
  // The probes replaced flood connections, which came back.
  EXPECT_GT(reopened.load(), 0);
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
    // connection has been dropped for a newer answer.
    ASSERT_TRUE(Eventually([&] {
      for (auto& i : idle) {
        if (!i->HasData() && !i->Closed()) return false;
      }
      return true;
    }));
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

// Out of descriptors, the listener rests instead of spinning on accept, and
// serves again once descriptors come back; in a child, whose descriptor
// limit can be lowered.
TEST(HttpServerTest, OutOfDescriptorsTheServerRestsAndServesAgain) {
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
