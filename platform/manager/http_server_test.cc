#include "platform/manager/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/context/testing/eventually.h"

namespace platform::manager {
namespace {

using platform::testing::Eventually;

// A connection from 127.0.0.<host> to 127.0.0.1:<port>, closed with it.
class Connection {
 public:
  Connection(int port, int host = 1) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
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
