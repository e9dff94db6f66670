#include "platform/manager/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::manager {
namespace {

using Clock = std::chrono::steady_clock;

// Connections taken from the listener in one round, so that a burst of
// connects cannot keep the loop from reading the ones it holds.
constexpr int kAcceptsPerRound = 64;

// How long the listener rests after running out of descriptors or memory:
// doubled on each such failure in a row, so that the loop does not spin on
// a listener that stays readable until the connections held end.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kMaxAcceptPause{1000};

// The kernel's send buffer of a connection (which it doubles), fixed: grown
// on its own it takes megabytes of an answer from a client that does not
// read, outside the bound on answers held.
constexpr int kSendBuffer = 256 << 10;

// accept4 errors that pass once descriptors or memory come back.
bool OutOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

// A rendered answer, shared by the connections it is sent to.
struct Answer {
  // Status line and headers.
  std::string head;
  // Empty for HEAD.
  std::string body;
  Clock::time_point made;
  // Connections that hold it unsent.
  size_t holders = 0;
  size_t size() const { return head.size() + body.size(); }
};

// The client's address without its port; an IPv4 client of a dual-stack
// listener counts as its IPv4 address.
std::string PeerKey(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  } else if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Internal Server Error";
  }
}

std::shared_ptr<Answer> Render(HttpResponse r, bool head) {
  auto a = std::make_shared<Answer>();
  a->head = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) +
            "\r\nContent-Type: " + r.content_type +
            "\r\nContent-Length: " + std::to_string(r.body.size()) +
            "\r\nConnection: close\r\n\r\n";
  if (!head) a->body = std::move(r.body);
  a->made = Clock::now();
  return a;
}

HttpResponse Plain(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The listening socket for "host:port", ":port" or "[v6]:port".
Result<int> Listen(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Status::Error("listen tcp " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return Status::Error("listen tcp " + address + ": " + gai_strerror(rc));
  }
  // Every interface: one IPv6 socket that takes IPv4 too, where the host
  // has IPv6.
  std::vector<addrinfo*> order;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) order.push_back(a);
  if (host.empty()) {
    std::stable_partition(order.begin(), order.end(),
                          [](addrinfo* a) { return a->ai_family == AF_INET6; });
  }
  std::string err = "no address";
  int fd = -1;
  for (addrinfo* a : order) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = std::strerror(errno);
      continue;
    }
    const int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6 && host.empty()) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 128) == 0) break;
    err = std::string("bind: ") + std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return Status::Error("listen tcp " + address + ": " + err);
  return fd;
}

}  // namespace

struct HttpServer::Conn {
  int fd = -1;
  std::string peer;
  Clock::time_point accepted;
  Clock::time_point deadline;
  // Counted against the limits; false while it waits for the next poll to
  // find it room.
  bool counted = false;
  // Set once a poll has reported on it: only then may a newcomer replace it.
  bool polled = false;
  // Reading the request head until `answer` is set.
  bool reading = true;
  std::string in;
  std::shared_ptr<Answer> answer;
  size_t sent = 0;
};

Result<std::unique_ptr<HttpServer>> HttpServer::Start(HttpServerOptions opts,
                                                      std::map<std::string, HttpHandler> routes) {
  std::unique_ptr<HttpServer> s(new HttpServer(std::move(opts), std::move(routes)));
  auto fd = Listen(s->opts_.bind_address);
  if (!fd.ok()) return fd.status();
  s->listen_fd_ = *fd;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    s->port_ = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  }
  s->wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wake_fd_ < 0) return Status::Error(std::string("eventfd: ") + std::strerror(errno));
  s->thread_ = std::thread([raw = s.get()] { raw->Run(); });
  return s;
}

HttpServer::~HttpServer() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // The eventfd counter cannot overflow on one write.
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) close(wake_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

void HttpServer::Run() {
  std::vector<std::unique_ptr<Conn>> conns;
  std::map<std::string, size_t> per_peer;
  // The latest answer of each route and method, while someone holds it.
  std::map<std::pair<std::string, bool>, std::weak_ptr<Answer>> shared;
  size_t held_bytes = 0;
  // Published as it changes, and never above the bound on the way there.
  auto publish = [&] { answer_bytes_.store(held_bytes, std::memory_order_relaxed); };
  auto release = [&](Conn& c) {
    if (c.answer == nullptr) return;
    if (--c.answer->holders == 0) held_bytes -= c.answer->size();
    c.answer.reset();
    publish();
  };
  auto drop = [&](Conn& c) {
    if (c.fd < 0) return;
    close(c.fd);
    c.fd = -1;
    release(c);
    if (!c.counted) return;
    if (auto it = per_peer.find(c.peer); it != per_peer.end() && --it->second == 0) {
      per_peer.erase(it);
    }
  };
  // The connection a newcomer of `peer` (of anyone when null) replaces: of
  // those polled, the oldest still waiting for its request, else the oldest
  // still being answered.
  auto replaceable = [&](const std::string* peer) -> Conn* {
    Conn* best = nullptr;
    for (auto& c : conns) {
      if (c->fd < 0 || !c->counted || !c->polled || (peer != nullptr && c->peer != *peer)) {
        continue;
      }
      const bool first = best == nullptr ||
                         (c->reading != best->reading ? c->reading : c->accepted < best->accepted);
      if (first) best = c.get();
    }
    return best;
  };
  // Makes room within the bound for `bytes` more: the holders of the
  // oldest answers go first.
  auto make_room = [&](size_t bytes) {
    while (held_bytes > 0 && held_bytes + bytes > opts_.max_answer_bytes) {
      Conn* oldest = nullptr;
      for (auto& c : conns) {
        if (c->fd < 0 || c->answer == nullptr) continue;
        if (oldest == nullptr || c->answer->made < oldest->answer->made) oldest = c.get();
      }
      if (oldest == nullptr) return;
      drop(*oldest);
    }
  };
  auto answer = [&](Conn& c) {
    const size_t end = c.in.find("\r\n\r\n");
    const bool too_long = end == std::string::npos || end + 4 > opts_.max_header_bytes;
    std::shared_ptr<Answer> a;
    if (too_long) {
      a = Render(Plain(431, "request head too long\n"), false);
    } else {
      // "METHOD target HTTP/1.x"
      const std::string_view line(c.in.data(), c.in.find("\r\n"));
      const size_t sp1 = line.find(' ');
      const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
        a = Render(Plain(400, "bad request\n"), false);
      } else {
        const std::string_view method = line.substr(0, sp1);
        std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        target = target.substr(0, target.find('?'));
        const bool head = method == "HEAD";
        auto route = routes_.find(std::string(target));
        if (route == routes_.end()) {
          a = Render(Plain(404, "404 page not found\n"), head);
        } else if (method != "GET" && !head) {
          a = Render(Plain(405, "method not allowed\n"), head);
        } else {
          std::weak_ptr<Answer>& latest = shared[{route->first, head}];
          a = latest.lock();
          if (a == nullptr || Clock::now() - a->made >= opts_.shared_answer_age) {
            a = Render(route->second(), head);
            latest = a;
          }
        }
      }
    }
    c.reading = false;
    c.in.clear();
    c.in.shrink_to_fit();
    c.deadline = Clock::now() + opts_.write_timeout;
    if (a->holders == 0) {
      make_room(a->size());
      held_bytes += a->size();
    }
    ++a->holders;
    c.answer = a;
    c.sent = 0;
    publish();
  };
  auto read_some = [&](Conn& c) {
    char buf[4096];
    while (c.fd >= 0 && c.reading) {
      const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<size_t>(n));
        if (c.in.find("\r\n\r\n") != std::string::npos || c.in.size() > opts_.max_header_bytes) {
          answer(c);
        }
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        drop(c);
      }
    }
  };
  auto write_some = [&](Conn& c) {
    while (c.fd >= 0 && !c.reading && c.sent < c.answer->size()) {
      const Answer& a = *c.answer;
      iovec iov[2];
      size_t pieces = 0;
      if (c.sent < a.head.size()) {
        iov[pieces++] = {const_cast<char*>(a.head.data()) + c.sent, a.head.size() - c.sent};
        if (!a.body.empty()) iov[pieces++] = {const_cast<char*>(a.body.data()), a.body.size()};
      } else {
        const size_t off = c.sent - a.head.size();
        iov[pieces++] = {const_cast<char*>(a.body.data()) + off, a.body.size() - off};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = pieces;
      const ssize_t n = sendmsg(c.fd, &msg, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        drop(c);
      }
    }
    if (c.fd >= 0 && !c.reading) {
      // What the client sent beyond the head is read away first: closing
      // with it unread would reset the connection and could lose the answer.
      char buf[4096];
      for (int i = 0; i < 16 && recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
      }
      shutdown(c.fd, SHUT_WR);
      drop(c);
    }
  };
  // Counts `c` against the limits, replacing another connection where
  // they are reached; false when only connections not yet polled could
  // make room.
  auto place = [&](Conn& c) {
    if (auto it = per_peer.find(c.peer);
        it != per_peer.end() && it->second >= opts_.max_connections_per_peer) {
      Conn* old = replaceable(&c.peer);
      if (old == nullptr) return false;
      drop(*old);
    }
    size_t open = 0;
    for (auto& o : conns) open += o->fd >= 0 && o->counted ? 1 : 0;
    if (open >= opts_.max_connections) {
      Conn* old = replaceable(nullptr);
      if (old == nullptr) return false;
      drop(*old);
    }
    c.counted = true;
    ++per_peer[c.peer];
    return true;
  };
  // False when the new connection waits for the next poll to be placed.
  auto admit = [&](int fd, std::string peer) {
    auto owned = std::make_unique<Conn>();
    Conn& c = *owned;
    c.fd = fd;
    c.peer = std::move(peer);
    c.accepted = Clock::now();
    c.deadline = c.accepted + opts_.header_timeout;
    conns.push_back(std::move(owned));
    if (!place(c)) return false;
    // The request is often there already.
    read_some(c);
    write_some(c);
    return true;
  };

  std::vector<pollfd> fds;
  // The listener is left out of the poll until then.
  Clock::time_point accept_resume{};
  std::chrono::milliseconds accept_pause{0};
  while (true) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& c : conns) {
      if (c->fd >= 0 && c->deadline <= now) drop(*c);
      if (c->fd >= 0) next = std::min(next, c->deadline);
    }
    std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->fd < 0; });
    const bool accepting = now >= accept_resume;
    if (!accepting) next = std::min(next, accept_resume);
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    for (auto& c : conns) {
      fds.push_back({c->fd, static_cast<short>(c->reading ? POLLIN : POLLOUT), 0});
    }
    int timeout_ms = -1;
    if (next != Clock::time_point::max()) {
      timeout_ms =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
      timeout_ms = std::max(timeout_ms, 0);
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    // Connections first, then the listener: a new connection may replace
    // one of these, which must not be touched after.
    const size_t held = conns.size();
    for (size_t i = 0; i < held; ++i) conns[i]->polled = true;
    for (size_t i = 0; i < held; ++i) {
      Conn& c = *conns[i];
      const short ev = fds[i + 2].revents;
      if (c.fd < 0 || !c.counted || ev == 0) continue;
      if (c.reading) {
        read_some(c);
      }
      write_some(c);
    }
    // A newcomer left waiting now finds what it may replace polled, unless
    // the limits allow no connection at all.
    for (size_t i = 0; i < held; ++i) {
      Conn& c = *conns[i];
      if (c.fd < 0 || c.counted) continue;
      if (!place(c)) {
        drop(c);
        continue;
      }
      read_some(c);
      write_some(c);
    }
    if (fds[1].revents & POLLIN) {
      for (int i = 0; i < kAcceptsPerRound; ++i) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          if (OutOfResources(errno)) {
            accept_pause = accept_pause.count() == 0 ? kFirstAcceptPause
                                                     : std::min(2 * accept_pause, kMaxAcceptPause);
            accept_resume = Clock::now() + accept_pause;
          }
          break;
        }
        accept_pause = std::chrono::milliseconds(0);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
        // One left waiting ends the round: those taken in it are polled
        // before more come.
        if (!admit(fd, PeerKey(sa))) break;
      }
    }
  }
  for (auto& c : conns) drop(*c);
}

}  // namespace platform::manager
