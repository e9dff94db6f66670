// The probe server under floods, and the kernel memory that answers nobody
// reads leave behind.
//
//   probe_flood_benchmark [seconds] [unread_requests]
//
// Floods: silent connections that reopen as soon as they are dropped (from
// the prober's own address, or from 16 others), slow ones that send a byte
// of their request head every 100 ms, or ones closed and opened again every
// 20 ms; a prober on a fresh connection
// every 20 ms for `seconds`, with a 1 s time-out, that waits 0, 0.3 or 2 ms
// between connect and request. Reports the share of probes that failed and
// the listen queue overflows the host counted meanwhile.
//
// Unread answers: `unread_requests` clients at 250 a second, from 16
// addresses, ask for an answer of 64 KiB, 200 KiB or 6 MiB and never read
// it. Reports the kernel memory of the server's sockets (those orphaned
// after it let go of them included) once they are all in, and once the
// server is gone, while the clients still hold their connections.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/manager/http_server.h"
#include "platform/manager/testing/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::manager::HttpResponse;
using platform::manager::HttpServer;
using platform::manager::HttpServerOptions;

// A non-blocking connection from 127.0.0.<host> to the server; -1 on
// failure.
int Dial(int port, int host) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!platform::manager::testing::ConnectFrom(fd, host, port)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connection held open by a flood.
struct Held {
  int fd = -1;
  // When it sends its next byte, or is opened again.
  Clock::time_point next;
  // Bytes of the request head sent.
  size_t sent = 0;
};

// Connections from `hosts` (count each) that reopen as soon as they are
// dropped.
class Flood {
 public:
  enum class Style {
    kSilent,
    // Sends a byte of a request head every 100 ms.
    kSlow,
    // Closes each connection and opens it again every 20 ms.
    kReconnect,
  };
  Flood(int port, std::vector<int> hosts, int count, Style style) {
    for (int host : hosts) {
      threads_.emplace_back([this, port, host, count, style] { Hold(port, host, count, style); });
    }
  }
  ~Flood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

 private:
  void Hold(int port, int host, int count, Style style) {
    static const std::string kHead = "GET /healthz HTTP/1.1\r\nX-Slow: ";
    std::vector<Held> held(static_cast<size_t>(count));
    std::vector<pollfd> fds(held.size());
    while (!stop_.load()) {
      const auto now = Clock::now();
      for (size_t i = 0; i < held.size(); ++i) {
        Held& h = held[i];
        if (h.fd >= 0 && style == Style::kReconnect && now >= h.next) {
          close(h.fd);
          h.fd = -1;
        }
        if (h.fd < 0) {
          h = Held{Dial(port, host), now + std::chrono::milliseconds(20), 0};
        } else if (style == Style::kSlow && now >= h.next) {
          const char c = h.sent < kHead.size() ? kHead[h.sent] : 'a';
          if (send(h.fd, &c, 1, MSG_NOSIGNAL) == 1) ++h.sent;
          h.next = now + std::chrono::milliseconds(100);
        }
        fds[i] = {h.fd, POLLIN, 0};
      }
      poll(fds.data(), fds.size(), 5);
      for (size_t i = 0; i < held.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[512];
        if (recv(held[i].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0 || fds[i].revents & POLLHUP) {
          close(held[i].fd);
          held[i].fd = -1;
        }
      }
    }
    for (Held& h : held) close(h.fd);
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One probe on a fresh connection from 127.0.0.1: true when answered 200
// within 1 s.
bool Probe(int port, std::chrono::microseconds wait) {
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  const int fd = Dial(port, 1);
  if (fd < 0) return false;
  auto left = [&] {
    return static_cast<int>(std::max<long>(
        0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  pollfd p{fd, POLLOUT, 0};
  bool ok = poll(&p, 1, left()) == 1 && (p.revents & POLLOUT) != 0;
  if (ok && wait.count() > 0) std::this_thread::sleep_for(wait);
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: probe\r\n\r\n";
  ok = ok && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(request.size());
  std::string got;
  while (ok) {
    p = {fd, POLLIN, 0};
    if (poll(&p, 1, left()) != 1) break;
    char buf[1024];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok && got.rfind("HTTP/1.1 200", 0) == 0;
}

// The host's count of connections its listen queues had no room for.
long ListenOverflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "ListenOverflows") return std::atol(value.c_str());
    }
  }
  return -1;
}

// The kernel memory (receive and send queues) and count of the sockets on
// local port `port`, from ss.
std::pair<long, int> SocketMemory(int port) {
  const std::string cmd = "ss -tmnH state all '( sport = :" + std::to_string(port) + " )'";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return {-1, 0};
  long bytes = 0;
  int sockets = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const char* m = std::strstr(line, "skmem:(");
    if (m == nullptr) continue;
    ++sockets;
    long r = 0, w = 0;
    if (const char* p = std::strstr(m, "(r")) r = std::atol(p + 2);
    if (const char* p = std::strstr(m, ",w")) w = std::atol(p + 2);
    bytes += r + w;
  }
  pclose(f);
  return {bytes, sockets};
}

std::unique_ptr<HttpServer> Serve(size_t body) {
  HttpServerOptions o;
  o.bind_address = "127.0.0.1:0";
  auto s = HttpServer::Start(o, {{"/healthz",
                                  [] {
                                    HttpResponse r;
                                    r.body = "ok";
                                    return r;
                                  }},
                                 {"/metrics", [body] {
                                    HttpResponse r;
                                    r.body.assign(body, 'm');
                                    return r;
                                  }}});
  if (!s.ok()) {
    std::fprintf(stderr, "start: %s\n", s.status().message().c_str());
    std::exit(1);
  }
  return std::move(s).value();
}

void Floods(int seconds) {
  struct Kind {
    const char* name;
    std::vector<int> hosts;
    int each;
    Flood::Style style;
  };
  std::vector<int> sixteen;
  for (int h = 2; h < 18; ++h) sixteen.push_back(h);
  const Kind kinds[] = {
      {"64 silent from the prober's address", {1}, 64, Flood::Style::kSilent},
      {"128 silent from 16 addresses", sixteen, 8, Flood::Style::kSilent},
      {"128 slow-loris from 16 addresses", sixteen, 8, Flood::Style::kSlow},
      {"128 reconnecting from 16 addresses", sixteen, 8, Flood::Style::kReconnect},
  };
  const std::chrono::microseconds waits[] = {std::chrono::microseconds(0),
                                             std::chrono::microseconds(300),
                                             std::chrono::microseconds(2000)};
  for (const Kind& k : kinds) {
    for (auto wait : waits) {
      auto s = Serve(0);
      const long overflows = ListenOverflows();
      Flood flood(s->Port(), k.hosts, k.each, k.style);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      int probes = 0, failed = 0;
      std::vector<double> answered_ms;
      const auto end = Clock::now() + std::chrono::seconds(seconds);
      while (Clock::now() < end) {
        const auto start = Clock::now();
        ++probes;
        if (Probe(s->Port(), wait)) {
          answered_ms.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        } else {
          ++failed;
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20));
      }
      std::sort(answered_ms.begin(), answered_ms.end());
      const double median = answered_ms.empty() ? 0 : answered_ms[answered_ms.size() / 2];
      const double most = answered_ms.empty() ? 0 : answered_ms.back();
      std::printf(
          "%-36s wait %4ld us: %4d of %4d probes failed (%5.1f %%), answered in %6.1f ms median, "
          "%6.1f ms at most; listen overflows %ld\n",
          k.name, static_cast<long>(wait.count()), failed, probes, 100.0 * failed / probes, median,
          most, ListenOverflows() - overflows);
      std::fflush(stdout);
    }
  }
}

void Unread(int requests) {
  for (size_t body : {size_t{64} << 10, size_t{200} << 10, size_t{6} << 20}) {
    auto s = Serve(body);
    const int port = s->Port();
    std::vector<int> clients;
    const auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::milliseconds(4));
      const int fd = Dial(port, 2 + i % 16);
      if (fd < 0) continue;
      clients.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      const std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
      if (poll(&p, 1, 1000) == 1) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto serving = SocketMemory(port);
    s.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto after = SocketMemory(port);
    std::printf(
        "%4d unread answers of %5zu KiB: server's sockets hold %7.1f MiB in %4d sockets; "
        "after it stopped %7.1f MiB in %4d\n",
        requests, body >> 10, serving.first / 1048576.0, serving.second, after.first / 1048576.0,
        after.second);
    std::fflush(stdout);
    // Unread data makes these resets, which free what the server left.
    for (int fd : clients) close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 1000;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  Floods(seconds);
  Unread(requests);
  return 0;
}
