#include "platform/manager/http_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/thread/name.h"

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

// How often a connection whose answer is all with the kernel is checked for
// its client having taken it, when nothing else wakes the server.
constexpr std::chrono::milliseconds kDrainCheck{50};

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

// The longest listen queue the system allows: a burst of connects beyond a
// shorter one is refused before the server sees it.
int ListenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int n = 0;
  if (in >> n && n > 0) return n;
  return SOMAXCONN;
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
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, ListenBacklog()) == 0) break;
    err = std::string("bind: ") + std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) return Status::Error("listen tcp " + address + ": " + err);
  return fd;
}

// One client's connection.
struct Conn {
  enum class Stage {
    // Reading the request head.
    kReading,
    // Handing the answer to the kernel.
    kWriting,
    // The kernel has the whole answer; held until the client has taken it.
    kDraining,
  };
  int fd = -1;
  std::string peer;
  Clock::time_point accepted;
  // When the client connected, as the kernel saw it: one that waited in
  // the listen queue has had that long to send its request.
  Clock::time_point connected;
  Clock::time_point deadline;
  // Counted against the limits; false while it waits for room.
  bool counted = false;
  // Set once a poll has reported on it, or has found nothing from it the
  // request grace after its client connected: only then may a newcomer
  // replace it.
  bool replaceable = false;
  Stage stage = Stage::kReading;
  // Draining: the client has closed its side, so nothing is left to read.
  bool peer_closed = false;
  // Waiting for room: its client has closed its side after sending
  // something, which is read once it is placed.
  bool hung_up = false;
  std::string in;
  std::shared_ptr<Answer> answer;
  size_t sent = 0;
};

// Bytes of the connection's send queue its client has not acknowledged, the
// FIN included; 0 when unknown.
int Unacknowledged(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

// Whether a recv or send that returned `n` failed for good, rather than
// being interrupted or finding nothing to do yet.
bool Failed(ssize_t n) {
  return n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK;
}

// Whether the client has closed or reset its connection before sending
// anything: a newcomer that waits for room need not wait then, nor hold up
// the others.
bool Gone(int fd) {
  char c;
  const ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || Failed(n);
}

// How long the client has sent nothing, up to when its connection was
// established; zero when unknown.
std::chrono::milliseconds SilentFor(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {};
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

// The connections of one server and what they share: how many each client
// address holds, the answers being sent and the bytes these take. Used by the
// server's thread only.
class ConnTable {
 public:
  ConnTable(const HttpServerOptions& opts, const std::map<std::string, HttpHandler>& routes,
            std::atomic<size_t>& answer_bytes)
      : opts_(opts), routes_(routes), answer_bytes_(answer_bytes) {}
  ~ConnTable() {
    for (auto& c : conns_) Drop(*c);
  }
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;

  // Ends the connections whose client has taken its answer or whose time is
  // up and forgets them, and places a newcomer that waits where it now can;
  // returns when the next one needs a look.
  Clock::time_point Sweep(Clock::time_point now);
  // Whether a newcomer waits for room; no other is taken until it has it.
  bool Waiting() const;
  // Appends what to poll each connection for, in order; for Polled.
  void PollFor(std::vector<pollfd>& fds);
  // Serves the connections that a poll begun at `began` reported on
  // (`polled` as PollFor appended them), then places a newcomer that waits
  // where it now can.
  void Polled(const pollfd* polled, Clock::time_point began);
  // Takes a new connection; false when it waits for room.
  bool Admit(int fd, std::string peer);

 private:
  enum class Placed { kYes, kWait, kNever };

  // The bytes of answers held, published as they change and never above
  // the bound on the way there.
  void Publish() { answer_bytes_.store(held_bytes_, std::memory_order_relaxed); }
  void Release(Conn& c);
  void Drop(Conn& c);
  Placed Replace(const std::string* peer);
  Placed Place(Conn& c);
  // Places the newcomers among the first `count` connections that wait,
  // where they now can.
  void PlaceWaiting(size_t count);
  void MakeRoom(size_t bytes);
  std::shared_ptr<Answer> Route(const std::string& head);
  void Respond(Conn& c);
  void Serve(Conn& c);
  void ReadSome(Conn& c);
  void WriteSome(Conn& c);
  void DrainSome(Conn& c);

  const HttpServerOptions& opts_;
  const std::map<std::string, HttpHandler>& routes_;
  std::atomic<size_t>& answer_bytes_;
  std::vector<std::unique_ptr<Conn>> conns_;
  // Connections PollFor gave the poll, the first ones of `conns_`.
  size_t polled_ = 0;
  std::map<std::string, size_t> per_peer_;
  // The latest answer of each route and method, while someone holds it.
  std::map<std::pair<std::string, bool>, std::weak_ptr<Answer>> shared_;
  size_t held_bytes_ = 0;
  // When the client of the connection taken last connected.
  Clock::time_point last_connected_{};
};

Clock::time_point ConnTable::Sweep(Clock::time_point now) {
  for (auto& c : conns_) {
    if (c->fd >= 0 && c->stage == Conn::Stage::kDraining && Unacknowledged(c->fd) == 0) Drop(*c);
    if (c->fd >= 0 && c->deadline <= now) Drop(*c);
  }
  // A newcomer that waits may find room now that some have ended: no poll
  // would report that.
  PlaceWaiting(conns_.size());
  std::erase_if(conns_, [](const std::unique_ptr<Conn>& c) { return c->fd < 0; });
  auto next = Clock::time_point::max();
  bool waiting = false;
  for (auto& c : conns_) {
    next = std::min(next, c->deadline);
    // Nothing tells when a client acknowledges what it was sent.
    if (c->stage == Conn::Stage::kDraining) next = std::min(next, now + kDrainCheck);
    waiting = waiting || !c->counted;
  }
  if (waiting) {
    // When a connection it could replace may become replaceable.
    for (auto& c : conns_) {
      if (c->counted && !c->replaceable) next = std::min(next, c->connected + opts_.request_grace);
    }
  }
  return next;
}

bool ConnTable::Waiting() const {
  return std::any_of(conns_.begin(), conns_.end(),
                     [](const std::unique_ptr<Conn>& c) { return c->fd >= 0 && !c->counted; });
}

void ConnTable::PollFor(std::vector<pollfd>& fds) {
  for (auto& c : conns_) {
    pollfd p{c->fd, POLLIN, 0};
    if (c->stage == Conn::Stage::kWriting) p.events = POLLOUT;
    // A newcomer that waits is read once it is placed; only its client's
    // leaving matters until then.
    if (!c->counted) p.events = POLLRDHUP;
    // A client's close would be reported on and on.
    if (c->peer_closed || (!c->counted && c->hung_up)) p.fd = -1;
    fds.push_back(p);
  }
  polled_ = conns_.size();
}

void ConnTable::Polled(const pollfd* polled, Clock::time_point began) {
  // A new connection placed below may replace one of these, which must not
  // be touched after.
  const size_t held = polled_;
  for (size_t i = 0; i < held; ++i) {
    Conn& c = *conns_[i];
    if (c.fd < 0 || !c.counted) continue;
    // Its request has had the grace to come.
    if (polled[i].revents != 0 || began >= c.connected + opts_.request_grace) c.replaceable = true;
  }
  for (size_t i = 0; i < held; ++i) {
    Conn& c = *conns_[i];
    if (c.fd < 0 || polled[i].revents == 0) continue;
    if (c.counted) {
      Serve(c);
    } else {
      c.hung_up = true;
    }
  }
  PlaceWaiting(held);
}

void ConnTable::PlaceWaiting(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    Conn& c = *conns_[i];
    if (c.fd < 0 || c.counted) continue;
    switch (Place(c)) {
      case Placed::kYes:
        Serve(c);
        break;
      case Placed::kWait:
        if (Gone(c.fd)) Drop(c);
        break;
      case Placed::kNever:
        Drop(c);
        break;
    }
  }
}

bool ConnTable::Admit(int fd, std::string peer) {
  auto owned = std::make_unique<Conn>();
  Conn& c = *owned;
  c.fd = fd;
  c.peer = std::move(peer);
  c.accepted = Clock::now();
  // The listen queue is first in, first out; the kernel's figure is coarse
  // (its clock ticks), which must not make a younger connection look older.
  c.connected = std::max(c.accepted - SilentFor(fd), last_connected_);
  last_connected_ = c.connected;
  c.deadline = c.accepted + opts_.header_timeout;
  conns_.push_back(std::move(owned));
  switch (Place(c)) {
    case Placed::kYes:
      // The request is often there already.
      Serve(c);
      return true;
    case Placed::kWait:
      if (!Gone(fd)) return false;
      Drop(c);
      return true;
    case Placed::kNever:
      Drop(c);
      return true;
  }
  return true;
}

void ConnTable::Release(Conn& c) {
  if (c.answer == nullptr) return;
  if (--c.answer->holders == 0) held_bytes_ -= c.answer->size();
  c.answer.reset();
  Publish();
}

void ConnTable::Drop(Conn& c) {
  if (c.fd < 0) return;
  // What the client has not taken would stay with the kernel after a
  // graceful close, outside every bound here, for minutes: a reset frees it.
  // A drained answer whose FIN alone is unacknowledged holds nothing, and a
  // reset could still destroy the answer in the client's receive queue.
  const int fin = c.stage == Conn::Stage::kDraining ? 1 : 0;
  if (Unacknowledged(c.fd) > fin) {
    const linger reset{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  close(c.fd);
  c.fd = -1;
  Release(c);
  if (!c.counted) return;
  if (auto it = per_peer_.find(c.peer); it != per_peer_.end() && --it->second == 0) {
    per_peer_.erase(it);
  }
}

// Drops the connection a newcomer of `peer` (of anyone when null) replaces:
// of those replaceable, the oldest still waiting for its request, else the
// oldest still being answered.
ConnTable::Placed ConnTable::Replace(const std::string* peer) {
  Conn* best = nullptr;
  bool later = false;
  for (auto& c : conns_) {
    if (c->fd < 0 || !c->counted || (peer != nullptr && c->peer != *peer)) continue;
    if (!c->replaceable) {
      later = true;
      continue;
    }
    const bool reading = c->stage == Conn::Stage::kReading;
    const bool best_reading = best != nullptr && best->stage == Conn::Stage::kReading;
    if (best == nullptr || (reading != best_reading ? reading : c->accepted < best->accepted)) {
      best = c.get();
    }
  }
  if (best == nullptr) return later ? Placed::kWait : Placed::kNever;
  Drop(*best);
  return Placed::kYes;
}

// Counts `c` against the limits, replacing another connection where they
// are reached.
ConnTable::Placed ConnTable::Place(Conn& c) {
  if (auto it = per_peer_.find(c.peer);
      it != per_peer_.end() && it->second >= opts_.max_connections_per_peer) {
    if (Placed p = Replace(&c.peer); p != Placed::kYes) return p;
  }
  const size_t open = std::count_if(conns_.begin(), conns_.end(),
                                    [](const auto& o) { return o->fd >= 0 && o->counted; });
  if (open >= opts_.max_connections) {
    if (Placed p = Replace(nullptr); p != Placed::kYes) return p;
  }
  c.counted = true;
  ++per_peer_[c.peer];
  return Placed::kYes;
}

// Makes room within the bound for `bytes` more: the holders of the oldest
// answers go first.
void ConnTable::MakeRoom(size_t bytes) {
  while (held_bytes_ > 0 && held_bytes_ + bytes > opts_.max_answer_bytes) {
    Conn* oldest = nullptr;
    for (auto& c : conns_) {
      if (c->fd < 0 || c->answer == nullptr) continue;
      if (oldest == nullptr || c->answer->made < oldest->answer->made) oldest = c.get();
    }
    if (oldest == nullptr) return;
    Drop(*oldest);
  }
}

// The answer to the request head `head`.
std::shared_ptr<Answer> ConnTable::Route(const std::string& head) {
  const size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos || end + 4 > opts_.max_header_bytes) {
    return Render(Plain(431, "request head too long\n"), false);
  }
  // "METHOD target HTTP/1.x"
  const std::string_view line(head.data(), head.find("\r\n"));
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
    return Render(Plain(400, "bad request\n"), false);
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  const bool head_only = method == "HEAD";
  auto route = routes_.find(std::string(target));
  if (route == routes_.end()) return Render(Plain(404, "404 page not found\n"), head_only);
  if (method != "GET" && !head_only) {
    return Render(Plain(405, "method not allowed\n"), head_only);
  }
  std::weak_ptr<Answer>& latest = shared_[{route->first, head_only}];
  std::shared_ptr<Answer> a = latest.lock();
  if (a == nullptr || Clock::now() - a->made >= opts_.shared_answer_age) {
    a = Render(route->second(), head_only);
    latest = a;
  }
  return a;
}

// Starts sending the answer to the request head read.
void ConnTable::Respond(Conn& c) {
  std::shared_ptr<Answer> a = Route(c.in);
  c.stage = Conn::Stage::kWriting;
  c.in.clear();
  c.in.shrink_to_fit();
  c.deadline = Clock::now() + opts_.write_timeout;
  if (a->holders == 0) {
    MakeRoom(a->size());
    held_bytes_ += a->size();
  }
  ++a->holders;
  c.answer = a;
  c.sent = 0;
  Publish();
}

// Does what the connection's stage allows now.
void ConnTable::Serve(Conn& c) {
  if (c.stage == Conn::Stage::kReading) ReadSome(c);
  if (c.stage == Conn::Stage::kWriting) WriteSome(c);
  if (c.stage == Conn::Stage::kDraining) DrainSome(c);
}

void ConnTable::ReadSome(Conn& c) {
  char buf[4096];
  while (c.fd >= 0 && c.stage == Conn::Stage::kReading) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n == 0 || Failed(n)) {
      Drop(c);
    } else if (n < 0) {
      if (errno != EINTR) return;
    } else {
      c.in.append(buf, static_cast<size_t>(n));
      if (c.in.find("\r\n\r\n") != std::string::npos || c.in.size() > opts_.max_header_bytes) {
        Respond(c);
      }
    }
  }
}

void ConnTable::WriteSome(Conn& c) {
  while (c.fd >= 0 && c.sent < c.answer->size()) {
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
    if (n == 0 || Failed(n)) {
      Drop(c);
    } else if (n < 0) {
      if (errno != EINTR) return;
    } else {
      c.sent += static_cast<size_t>(n);
    }
  }
  if (c.fd < 0) return;
  // What the client sent beyond the head is read away first: closing with
  // it unread would reset the connection and could lose the answer.
  char buf[4096];
  for (int i = 0; i < 16 && recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
  shutdown(c.fd, SHUT_WR);
  // The kernel holds the rest; the connection stays counted until the
  // client has taken it.
  Release(c);
  c.stage = Conn::Stage::kDraining;
}

void ConnTable::DrainSome(Conn& c) {
  char buf[4096];
  for (int i = 0; i < 16 && c.fd >= 0 && !c.peer_closed; ++i) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) {
      c.peer_closed = true;
    } else if (Failed(n)) {
      Drop(c);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (c.fd >= 0 && Unacknowledged(c.fd) == 0) Drop(c);
}

// The listener's rest after running out of descriptors or memory.
struct AcceptPause {
  // The listener is left out of the poll until then.
  Clock::time_point resume{};
  std::chrono::milliseconds length{0};
  // Doubles the rest on each such failure in a row.
  void Failed() {
    length = length.count() == 0 ? kFirstAcceptPause : std::min(2 * length, kMaxAcceptPause);
    resume = Clock::now() + length;
  }
};

// Takes the connections the listener has, up to a round's worth.
void AcceptSome(int listen_fd, ConnTable& table, AcceptPause& pause) {
  for (int i = 0; i < kAcceptsPerRound; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd =
        accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (OutOfResources(errno)) pause.Failed();
      return;
    }
    pause.length = std::chrono::milliseconds(0);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    // One left waiting ends the round: those taken in it are polled before
    // more come.
    if (!table.Admit(fd, PeerKey(sa))) return;
  }
}

}  // namespace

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
  s->thread_ = std::thread([raw = s.get()] {
    platform::thread::SetThreadName("http-server");
    raw->Run();
  });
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
  ConnTable table(opts_, routes_, answer_bytes_);
  AcceptPause pause;
  std::vector<pollfd> fds;
  while (true) {
    const auto now = Clock::now();
    auto next = table.Sweep(now);
    if (now < pause.resume) next = std::min(next, pause.resume);
    const bool accepting = now >= pause.resume && !table.Waiting();
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    table.PollFor(fds);
    int timeout_ms = -1;
    if (next != Clock::time_point::max()) {
      timeout_ms =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
      timeout_ms = std::max(timeout_ms, 0);
    }
    const auto began = Clock::now();
    if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    table.Polled(fds.data() + 2, began);
    if (fds[1].revents & POLLIN) AcceptSome(listen_fd_, table, pause);
  }
}

}  // namespace platform::manager
