#include "platform/kube/h2_driver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/kube/errors.h"
#include "platform/kube/proxy.h"
#include "platform/kube/resolver.h"
#include "platform/kube/transport.h"

namespace platform::kube {

namespace {

// Streams over HTTP/2: what the server may send a stream ahead of its
// reader (beyond the pause bound of transfer.h, a paused stream holds at most this
// much more), and what it may send the connection, whose window is given
// back as bytes arrive (each stream's bytes are bounded by its own window).
// At most this many streams share a connection, the API server's own limit
// by default.
constexpr uint32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr size_t kStreamsPerConnection = 100;
constexpr std::chrono::seconds kConnectTimeout{30};
// A connection tries the server's next address when an attempt fails, or
// when this passes without its answer (the attempts before go on).
constexpr std::chrono::milliseconds kNextAddressDelay{300};
// A connection that has carried no stream this long is closed.
constexpr std::chrono::seconds kIdleConnection{90};
// A server's SETTINGS are its first frame, sent as soon as its handshake
// is done; a connection without them this long after its own is given up.
constexpr std::chrono::seconds kSettingsWait{5};

// The TLS settings of `c` for streams over HTTP/2 (libcurl's for the rest
// are set by SetCurlTls from the same parts).
Result<platform::tls::SslCtxPtr> NewH2Context(const ClientConfig& c) {
  auto ctx = platform::tls::NewClientContext(ClientTlsOptionsOf(c));
  if (!ctx.ok()) return ctx.status();
  SSL_CTX_set_mode(ctx->get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // "h2" alone: a server that would choose HTTP/1.1 refuses, and the
  // streams go to libcurl.
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  if (SSL_CTX_set_alpn_protos(ctx->get(), kAlpn, sizeof kAlpn) != 0) {
    ERR_clear_error();
    return Status::Error("tls: cannot offer h2");
  }
  return ctx;
}

// The TLS settings of NewH2Context, shared by the transports of every
// configuration with the same roots and key pair: the key's decoding takes
// a millisecond or more, and start-up makes dozens of clients of one
// configuration. Each caller owns a reference; null when NewH2Context fails
// (Transport::New has refused bad parts already), which leaves the streams
// to libcurl.
SSL_CTX* SharedH2Context(const ClientConfig& c) {
  struct Entry {
    bool insecure;
    std::string ca;
    std::string cert;
    std::string key;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx;
    bool Matches(const ClientConfig& c) const {
      return insecure == c.insecure_skip_tls_verify && ca == c.ca_data && cert == c.cert_data &&
             key == c.key_data;
    }
  };
  // The configurations of a process are few; a bound keeps a caller that
  // makes many from growing it.
  constexpr size_t kMaxEntries = 8;
  static std::mutex mu;
  static std::deque<Entry> cache;
  {
    std::lock_guard<std::mutex> l(mu);
    for (const Entry& e : cache) {
      if (e.Matches(c) && SSL_CTX_up_ref(e.ctx.get()) == 1) return e.ctx.get();
    }
  }
  auto made = NewH2Context(c);
  if (!made.ok()) return nullptr;
  SSL_CTX* ctx = made->release();
  if (SSL_CTX_up_ref(ctx) != 1) return ctx;
  std::lock_guard<std::mutex> l(mu);
  if (cache.size() >= kMaxEntries) cache.pop_front();
  cache.push_back(
      {c.insecure_skip_tls_verify, c.ca_data, c.cert_data, c.key_data, {ctx, &SSL_CTX_free}});
  return ctx;
}

}  // namespace

class H2DriverImpl;

// One HTTP/2 connection of the streams' engine, and the streams it carries;
// touched by the engine thread only.
struct H2Conn {
  enum State { kResolving, kConnecting, kHandshaking, kReady };

  H2Conn() = default;
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;
  ~H2Conn() {
    if (session != nullptr) nghttp2_session_del(session);
    if (ssl != nullptr) SSL_free(ssl);
  }

  // The streams it carries and waits to carry.
  size_t Load() const { return streams.size() + waiting.size(); }

  // The driver that carries it.
  H2DriverImpl* driver = nullptr;
  uint64_t serial = 0;
  std::shared_ptr<H2Target> target;
  OwnedFd fd;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  State state = kResolving;
  // While connecting: the server's addresses in the order to try them, the
  // next one, the attempts under way (each in the epoll set as the
  // connection), when the next address is due, and each address that failed
  // with why. The attempt that connects first becomes `fd`.
  struct Attempt {
    OwnedFd fd;
    size_t address = 0;
  };
  std::vector<SocketAddress> addresses;
  size_t next_address = 0;
  std::vector<Attempt> attempts;
  std::optional<std::chrono::steady_clock::time_point> next_attempt;
  std::vector<std::string> tried;
  // Until when connecting and the TLS handshake may take.
  std::chrono::steady_clock::time_point connect_deadline;
  // Since when it has carried no stream, once ready.
  std::optional<std::chrono::steady_clock::time_point> idle_since;
  // Until when the server's first SETTINGS may take, once ready.
  std::chrono::steady_clock::time_point settings_deadline;
  // The epoll events asked for now.
  uint32_t events = 0;
  // Frames not yet written, from `out_pos`.
  std::string out;
  size_t out_pos = 0;
  // Streams waiting for the connection to be ready (or for the server's
  // first SETTINGS), and those open by id.
  std::vector<std::shared_ptr<Transfer>> waiting;
  std::unordered_map<int32_t, std::shared_ptr<Transfer>> streams;
  // The server's first SETTINGS are in: its limit of streams is known.
  bool settled = false;
  // The server sent GOAWAY: no new streams; those above `goaway_last` it
  // did not process.
  bool goaway = false;
  int32_t goaway_last = 0;
  // Bytes of DATA taken in whose connection window is not given back yet.
  size_t conn_owed = 0;
  // Its addresses, as Transfer::connection gives them.
  std::string name;
};

// The streams' HTTP/2 connections by serial (their key in the loop's epoll
// set), and the streams turned away unprocessed until they go again.
class H2DriverImpl final : public H2Driver {
 public:
  H2DriverImpl(EventLoop& loop, std::function<void(std::shared_ptr<Transfer>)> fallback)
      : loop_(loop), fallback_(std::move(fallback)) {}

  void Add(const std::shared_ptr<Transfer>& t) override { AddH2(t); }

  bool Resume(const std::shared_ptr<Transfer>& t) override {
    if (t->h2 == nullptr) return false;
    ResumeH2(t);
    return true;
  }

  bool Drop(const std::shared_ptr<Transfer>& t, const Status& why) override {
    if (refused_.erase(t.get()) != 0) {
      FinishTransfer(t.get(), why);
      return true;
    }
    if (t->h2 == nullptr) return false;
    DropH2(t, why);
    return true;
  }

  void StopResolving() override { resolver_.Stop(); }

  void RunDue(Clock::time_point now) override { next_ = ExpireH2(now); }

  std::optional<Clock::time_point> Next() const override { return next_; }

  void Shutdown() override {
    for (auto& [serial, c] : h2_conns_) {
      for (auto& t : c->waiting) FinishTransfer(t.get(), Status::Error("transport shut down"));
      for (auto& [id, t] : c->streams) {
        FinishTransfer(t.get(), Status::Error("transport shut down"));
      }
    }
    h2_conns_.clear();
    for (auto& [raw, t] : refused_) FinishTransfer(t.get(), Status::Error("transport shut down"));
    refused_.clear();
  }

  void OnReady(uint64_t serial, uint32_t events) override {
    auto it = h2_conns_.find(serial);
    if (it == h2_conns_.end()) return;
    H2Conn* c = it->second.get();
    switch (c->state) {
      case H2Conn::kResolving:
        return;
      case H2Conn::kConnecting:
        Connecting(c);
        return;
      case H2Conn::kHandshaking:
        Handshake(c);
        return;
      case H2Conn::kReady:
        if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 && !ReadH2(c)) return;
        FlushH2(c);
        return;
    }
  }

 private:
  // A stream of libcurl's from now on.
  void Fallback(const std::shared_ptr<Transfer>& t) {
    t->h2 = nullptr;
    t->h2_id = -1;
    fallback_(t);
  }

  // How often a stream is sent at most while the server turns it away
  // unprocessed (REFUSED_STREAM, or above the last stream of its GOAWAY).
  static constexpr int kH2Attempts = 5;

  // A stream on a connection of its target with room for it (other than
  // the one numbered `avoid`), or on a new one; over libcurl when no
  // connection can be begun.
  void AddH2(const std::shared_ptr<Transfer>& t, uint64_t avoid = 0) {
    // A connection whose SETTINGS are not in yet is expected to take what
    // another one to the same server was allowed.
    size_t expected = kStreamsPerConnection;
    for (auto& [serial, conn] : h2_conns_) {
      if (conn->target == t->h2_target && conn->settled) {
        expected = std::min(expected, Limit(*conn));
      }
    }
    H2Conn* c = nullptr;
    for (auto& [serial, conn] : h2_conns_) {
      if (conn->target == t->h2_target && !conn->goaway && serial != avoid &&
          conn->Load() < (conn->settled ? Limit(*conn) : expected)) {
        c = conn.get();
        break;
      }
    }
    if (c == nullptr) c = OpenH2(*t);
    if (c == nullptr) {
      Fallback(t);
      return;
    }
    t->h2 = c;
    c->waiting.push_back(t);
    if (c->state != H2Conn::kReady) return;
    SubmitWaiting(c);
    FlushH2(c);
  }

  // The streams a connection whose SETTINGS are in may carry: the server's
  // limit, when lower than ours.
  static size_t Limit(const H2Conn& c) {
    return std::min<size_t>(
        kStreamsPerConnection,
        nghttp2_session_get_remote_settings(c.session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
  }

  // Sends the streams waiting on a ready connection as far as the server
  // allows: one until its first SETTINGS are in, since a stream beyond a
  // limit not known yet would be refused; then up to its limit. Those
  // beyond it, and all of them after GOAWAY, go on another connection.
  void SubmitWaiting(H2Conn* c) {
    if (c->waiting.empty()) return;
    std::vector<std::shared_ptr<Transfer>> waiting;
    waiting.swap(c->waiting);
    std::vector<std::shared_ptr<Transfer>> elsewhere;
    for (auto& t : waiting) {
      const size_t room = c->goaway ? 0 : c->settled ? Limit(*c) : 1;
      if (c->streams.size() < room) {
        SubmitH2(*c, t);
      } else if (c->settled || c->goaway) {
        elsewhere.push_back(std::move(t));
      } else {
        c->waiting.push_back(std::move(t));
      }
    }
    for (auto& t : elsewhere) AddH2(t);
  }

  // A stream the server turned away without processing it: sent again, on
  // another connection, unless it has been turned away kH2Attempts times.
  // Posted, so that nothing runs inside the session's callbacks.
  void Refused(std::shared_ptr<Transfer> t, const H2Conn& c, int32_t id) {
    if (++t->h2_refusals >= kH2Attempts) {
      auto d = std::make_shared<TransportError>();
      d->curl_code = CURLE_HTTP2_STREAM;
      const std::string last = c.goaway && id > c.goaway_last
                                   ? "GOAWAY with last stream " + std::to_string(c.goaway_last)
                                   : "REFUSED_STREAM";
      FinishTransfer(t.get(), Status::Error(t->url + ": the server refused the stream " +
                                                std::to_string(t->h2_refusals) +
                                                " times before processing it (last: " + last + ")",
                                            d));
      return;
    }
    t->h2_refused_on = c.serial;
    Transfer* raw = t.get();
    refused_[raw] = std::move(t);
    loop_.Post([this, raw] {
      auto it = refused_.find(raw);
      // Dropped meanwhile.
      if (it == refused_.end()) return;
      std::shared_ptr<Transfer> again = std::move(it->second);
      refused_.erase(it);
      again->h2_id = -1;
      again->h2_owed = 0;
      again->h2_status = 0;
      again->h2_content_type.clear();
      if (again->h2_target->refused) {
        Fallback(again);
        return;
      }
      AddH2(again, again->h2_refused_on);
    });
  }

  // Begins a connection for the target of `t`: its host is looked up off
  // this thread (once for the connection, whatever streams it carries),
  // then its addresses are tried (see DialNext).
  H2Conn* OpenH2(const Transfer& t) {
    auto c = std::make_unique<H2Conn>();
    c->driver = this;
    c->serial = next_serial_++;
    c->target = t.h2_target;
    c->connect_deadline = Clock::now() + kConnectTimeout;
    H2Conn* raw = c.get();
    h2_conns_[c->serial] = std::move(c);
    const uint64_t serial = raw->serial;
    resolver_.Resolve(
        raw->target->connect_host, raw->target->port,
        [this, serial](Result<std::vector<SocketAddress>> found) {
          loop_.Post([this, serial, found = std::move(found)] { Resolved(serial, found); });
        });
    return raw;
  }

  // The lookup of a connection's host is done. Without an address its
  // streams go over libcurl, which reports the name as it does for
  // requests.
  void Resolved(uint64_t serial, const Result<std::vector<SocketAddress>>& found) {
    auto it = h2_conns_.find(serial);
    if (it == h2_conns_.end()) return;
    H2Conn* c = it->second.get();
    if (!found.ok()) {
      CloseH2(c, "");
      return;
    }
    c->addresses = *found;
    c->state = H2Conn::kConnecting;
    DialNext(c);
  }

  // Begins an attempt to the next address of a connection, as libcurl and
  // other clients do (both families, the next address after a short delay
  // or a failure, the first to connect taken). Without an address left and
  // with none under way the connection fails, naming every address tried;
  // false then.
  bool DialNext(H2Conn* c) {
    c->next_attempt.reset();
    while (c->next_address < c->addresses.size()) {
      const size_t index = c->next_address++;
      const SocketAddress& a = c->addresses[index];
      OwnedFd fd(socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (fd.get() < 0) {
        c->tried.push_back(a.ToString() + " (" + std::strerror(errno) + ")");
        continue;
      }
      const int on = 1;
      const int idle = kKeepIdleSeconds;
      const int interval = kKeepIntervalSeconds;
      const unsigned unacknowledged = kUnacknowledgedMs;
      // Best effort, as for libcurl's connections (SetSocketOptions).
      (void)setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
      (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged,
                       sizeof unacknowledged);
      (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.len) != 0 &&
          errno != EINPROGRESS) {
        c->tried.push_back(a.ToString() + " (" + std::strerror(errno) + ")");
        continue;
      }
      loop_.Add(*this, fd.get(), EPOLLOUT, c->serial);
      c->attempts.push_back({std::move(fd), index});
      if (c->next_address < c->addresses.size()) c->next_attempt = Clock::now() + kNextAddressDelay;
      return true;
    }
    if (!c->attempts.empty()) return true;
    FailConnectingH2(c, CURLE_COULDNT_CONNECT);
    return false;
  }

  // The attempts of a connection that have an answer: the first connected
  // one becomes the connection (the others are dropped); a failed one is
  // noted, and the next address tried at once.
  void Connecting(H2Conn* c) {
    bool failed = false;
    for (size_t i = 0; i < c->attempts.size();) {
      pollfd p{c->attempts[i].fd.get(), POLLOUT, 0};
      if (poll(&p, 1, 0) != 1 || p.revents == 0) {
        ++i;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0 && (p.revents & (POLLERR | POLLHUP)) != 0) err = ECONNRESET;
      if (err == 0) {
        c->fd = std::move(c->attempts[i].fd);
        c->events = EPOLLOUT;
        c->attempts.clear();
        c->next_attempt.reset();
        StartTls(c);
        return;
      }
      c->tried.push_back(c->addresses[c->attempts[i].address].ToString() + " (" +
                         std::strerror(err) + ")");
      c->attempts.erase(c->attempts.begin() + static_cast<ptrdiff_t>(i));
      failed = true;
    }
    if (failed) DialNext(c);
  }

  void WatchH2(H2Conn* c, uint32_t events) {
    if (c->events == events) return;
    if (c->events == 0) {
      loop_.Add(*this, c->fd.get(), events, c->serial);
    } else {
      (void)loop_.Modify(*this, c->fd.get(), events, c->serial);
    }
    c->events = events;
  }

  // Ends a connection: its streams fail with `why`, those still waiting for
  // it go over libcurl.
  void CloseH2(H2Conn* c, const std::string& why) {
    auto owned = std::move(h2_conns_[c->serial]);
    h2_conns_.erase(c->serial);
    loop_.Remove(c->fd.get());
    for (auto& t : c->waiting) Fallback(t);
    for (auto& [id, t] : c->streams) {
      t->h2 = nullptr;
      FinishTransfer(t.get(), ConnectionError(*t, CURLE_RECV_ERROR, why));
    }
  }

  // Ends a connection that could not be made: its streams fail as libcurl
  // fails them (`code` one of its codes), rather than trying once more, with
  // the addresses tried and what became of each.
  void FailConnectingH2(H2Conn* c, CURLcode code) {
    std::vector<std::shared_ptr<Transfer>> waiting;
    waiting.swap(c->waiting);
    std::string msg = curl_easy_strerror(code);
    if (code == CURLE_COULDNT_CONNECT) msg = "connection refused (" + msg + ")";
    std::vector<std::string> tried = c->tried;
    for (const H2Conn::Attempt& a : c->attempts) {
      tried.push_back(c->addresses[a.address].ToString() + " (no answer)");
    }
    for (size_t i = 0; i < tried.size(); ++i) msg += (i == 0 ? ": tried " : ", ") + tried[i];
    CloseH2(c, "");
    for (auto& t : waiting) {
      t->h2 = nullptr;
      FinishTransfer(t.get(), ConnectionError(*t, code, msg));
    }
  }

  // A transport failure as CurlDriver words libcurl's.
  static Status ConnectionError(const Transfer& t, CURLcode code, const std::string& why) {
    auto d = std::make_shared<TransportError>();
    d->curl_code = code;
    d->connection_refused = code == CURLE_COULDNT_CONNECT;
    d->timed_out = code == CURLE_OPERATION_TIMEDOUT;
    return Status::Error(t.url + ": " + why, d);
  }

  // Closes connections not made in time (their streams fail as timed out),
  // those idle for kIdleConnection, and those whose server sent no SETTINGS
  // within kSettingsWait; the earliest deadline of the rest. Nothing of the
  // server's is read before its SETTINGS, so such a connection carries
  // nothing: its stream fails saying so, those it held go over libcurl, and
  // so does every stream to the server from then on.
  std::optional<Clock::time_point> ExpireH2(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    std::vector<H2Conn*> late;
    std::vector<uint64_t> dial;
    for (auto& [serial, c] : h2_conns_) {
      Clock::time_point deadline = c->connect_deadline;
      if (c->state == H2Conn::kConnecting && c->next_attempt) {
        if (*c->next_attempt <= now) {
          dial.push_back(serial);
        } else if (!next || *c->next_attempt < *next) {
          next = c->next_attempt;
        }
      }
      if (c->state == H2Conn::kReady && !c->settled) {
        deadline = c->settings_deadline;
      } else if (c->state == H2Conn::kReady) {
        if (c->Load() > 0) {
          c->idle_since.reset();
          continue;
        }
        if (!c->idle_since) c->idle_since = now;
        deadline = *c->idle_since + kIdleConnection;
      }
      if (deadline <= now) {
        late.push_back(c.get());
      } else if (!next || deadline < *next) {
        next = deadline;
      }
    }
    for (H2Conn* c : late) {
      if (c->state == H2Conn::kReady && !c->settled) {
        c->target->refused = true;
        CloseH2(c, "the server sent no HTTP/2 SETTINGS within " +
                       std::to_string(kSettingsWait.count()) + " s of the TLS handshake");
      } else if (c->state == H2Conn::kReady) {
        CloseH2(c, "connection closed");
      } else {
        FailConnectingH2(c, CURLE_OPERATION_TIMEDOUT);
      }
    }
    for (uint64_t serial : dial) {
      auto it = h2_conns_.find(serial);
      if (it == h2_conns_.end()) continue;
      DialNext(it->second.get());
      if (it = h2_conns_.find(serial); it != h2_conns_.end() && it->second->next_attempt &&
                                       (!next || *it->second->next_attempt < *next)) {
        next = it->second->next_attempt;
      }
    }
    return next;
  }

  void StartTls(H2Conn* c) {
    const H2Target& target = *c->target;
    c->ssl = SSL_new(target.ctx);
    if (c->ssl == nullptr || SSL_set_fd(c->ssl, c->fd.get()) != 1) {
      CloseH2(c, "TLS set-up failed");
      return;
    }
    if (!target.name_is_address) SSL_set_tlsext_host_name(c->ssl, target.name.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl);
    if (target.name_is_address) {
      X509_VERIFY_PARAM_set1_ip_asc(param, target.name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, target.name.c_str(), 0);
    }
    SSL_set_connect_state(c->ssl);
    c->state = H2Conn::kHandshaking;
    Handshake(c);
  }

  void Handshake(H2Conn* c) {
    ERR_clear_error();
    const int r = SSL_do_handshake(c->ssl);
    if (r == 1) {
      const unsigned char* proto = nullptr;
      unsigned int n = 0;
      SSL_get0_alpn_selected(c->ssl, &proto, &n);
      if (n == 2 && std::memcmp(proto, "h2", 2) == 0) {
        ReadyH2(c);
        return;
      }
      c->target->refused = true;
      CloseH2(c, "the server did not take HTTP/2");
      return;
    }
    const int err = SSL_get_error(c->ssl, r);
    if (err == SSL_ERROR_WANT_READ) {
      WatchH2(c, EPOLLIN);
      return;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      WatchH2(c, EPOLLOUT);
      return;
    }
    // A server that takes no protocol we offer says so with an alert; any
    // other failure is for libcurl to find and report.
    if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL) {
      c->target->refused = true;
    }
    ERR_clear_error();
    CloseH2(c, "TLS handshake failed");
  }

  void ReadyH2(H2Conn* c) {
    c->state = H2Conn::kReady;
    c->settings_deadline = Clock::now() + kSettingsWait;
    c->name = ConnectionName(c->fd.get());
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Windows are given back by hand (see ReadH2 and ResumeH2).
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // Until the server's first SETTINGS say how many it takes, one.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1);
    const int rv = nghttp2_session_client_new2(&c->session, H2Callbacks(), c, opt);
    nghttp2_option_del(opt);
    if (rv != 0) {
      c->session = nullptr;
      CloseH2(c, "HTTP/2 set-up failed");
      return;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    SubmitWaiting(c);
    // The handshake may have read the server's first frames already.
    if (!ReadH2(c)) return;
    FlushH2(c);
  }

  // "local-remote" addresses of a connected socket.
  static std::string ConnectionName(int fd) {
    auto text = [](const sockaddr_storage& a) {
      char host[INET6_ADDRSTRLEN] = "";
      int port = 0;
      if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
      } else if (a.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
        port = ntohs(in->sin6_port);
      }
      return std::string(host) + ":" + std::to_string(port);
    };
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    return text(local) + "-" + text(peer);
  }

  void SubmitH2(H2Conn& c, const std::shared_ptr<Transfer>& t) {
    std::vector<nghttp2_nv> nva;
    nva.reserve(t->h2_fields.size());
    for (auto& [name, value] : t->h2_fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                     reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    const int32_t id =
        nghttp2_submit_request(c.session, nullptr, nva.data(), nva.size(), nullptr, t.get());
    if (id < 0) {
      t->h2 = nullptr;
      FinishTransfer(t.get(), Status::Error(t->url + ": HTTP/2 request: " + nghttp2_strerror(id)));
      return;
    }
    t->h2 = &c;
    t->h2_id = id;
    c.streams[id] = t;
    std::lock_guard<std::mutex> l(t->mu);
    t->connection = c.name;
  }

  // Reads what the connection has; false when it ended.
  bool ReadH2(H2Conn* c) {
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(c->ssl, read_buffer_.data(), static_cast<int>(read_buffer_.size()));
      if (n > 0) {
        const ssize_t rv =
            nghttp2_session_mem_recv(c->session, read_buffer_.data(), static_cast<size_t>(n));
        if (rv < 0) {
          CloseH2(c, std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(rv)));
          return false;
        }
        continue;
      }
      const int err = SSL_get_error(c->ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
      ERR_clear_error();
      CloseH2(c, "the connection to the server was closed");
      return false;
    }
    // The connection's window comes back at once: every stream's bytes are
    // bounded by its own window. A stream's comes back unless it is paused.
    if (c->conn_owed > 0) {
      nghttp2_session_consume_connection(c->session, c->conn_owed);
      c->conn_owed = 0;
    }
    for (auto& [id, t] : c->streams) {
      if (t->h2_owed == 0) continue;
      bool paused;
      {
        std::lock_guard<std::mutex> l(t->mu);
        paused = t->paused;
      }
      if (!paused) {
        nghttp2_session_consume_stream(c->session, id, t->h2_owed);
        t->h2_owed = 0;
      }
    }
    // The server's SETTINGS or GOAWAY may have come.
    SubmitWaiting(c);
    return true;
  }

  // Writes the frames nghttp2 has; false when the connection ended.
  bool FlushH2(H2Conn* c) {
    for (;;) {
      if (c->out_pos == c->out.size()) {
        c->out.clear();
        c->out_pos = 0;
        const uint8_t* data = nullptr;
        ssize_t n;
        while (c->out.size() < (64 << 10) &&
               (n = nghttp2_session_mem_send(c->session, &data)) > 0) {
          c->out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (c->out.empty()) break;
      }
      ERR_clear_error();
      const int n = SSL_write(c->ssl, c->out.data() + c->out_pos,
                              static_cast<int>(c->out.size() - c->out_pos));
      if (n > 0) {
        c->out_pos += static_cast<size_t>(n);
        continue;
      }
      const int err = SSL_get_error(c->ssl, n);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        WatchH2(c, EPOLLIN | EPOLLOUT);
        return true;
      }
      ERR_clear_error();
      CloseH2(c, "writing to the server failed");
      return false;
    }
    WatchH2(c, EPOLLIN);
    // After GOAWAY, once its last stream is done.
    if (c->streams.empty() && !nghttp2_session_want_read(c->session) &&
        !nghttp2_session_want_write(c->session)) {
      CloseH2(c, "the server closed the connection");
      return false;
    }
    return true;
  }

  // Gives a resumed stream's window back.
  void ResumeH2(const std::shared_ptr<Transfer>& t) {
    H2Conn* c = t->h2;
    if (t->h2_id < 0) return;
    t->idle_deadline = Clock::now() + t->idle;
    {
      std::lock_guard<std::mutex> l(t->mu);
      if (t->paused) return;
    }
    if (t->h2_owed == 0) return;
    nghttp2_session_consume_stream(c->session, t->h2_id, t->h2_owed);
    t->h2_owed = 0;
    FlushH2(c);
  }

  // Ends a stream early: the server is told to stop it.
  void DropH2(const std::shared_ptr<Transfer>& t, const Status& why) {
    H2Conn* c = t->h2;
    t->h2 = nullptr;
    if (t->h2_id < 0) {
      c->waiting.erase(std::remove(c->waiting.begin(), c->waiting.end(), t), c->waiting.end());
      FinishTransfer(t.get(), why);
      return;
    }
    nghttp2_session_set_stream_user_data(c->session, t->h2_id, nullptr);
    nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, t->h2_id, NGHTTP2_CANCEL);
    c->streams.erase(t->h2_id);
    FinishTransfer(t.get(), why);
    FlushH2(c);
  }

  static nghttp2_session_callbacks* H2Callbacks() {
    static nghttp2_session_callbacks* callbacks = [] {
      nghttp2_session_callbacks* cb = nullptr;
      nghttp2_session_callbacks_new(&cb);
      nghttp2_session_callbacks_set_on_header_callback(cb, OnH2Header);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnH2Frame);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnH2Data);
      nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnH2Close);
      return cb;
    }();
    return callbacks;
  }

  static Transfer* StreamOf(nghttp2_session* s, int32_t id) {
    return static_cast<Transfer*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int OnH2Header(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Transfer* t = StreamOf(s, frame->hd.stream_id);
    if (t == nullptr) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      t->h2_status = v.size() == 3 ? std::atoi(std::string(v).c_str()) : 0;
    } else if (n == "content-type") {
      t->h2_content_type = v;
    }
    return 0;
  }

  static int OnH2Frame(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      c->settled = true;
      return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c->goaway = true;
      c->goaway_last = frame->goaway.last_stream_id;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS || (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) == 0) {
      return 0;
    }
    Transfer* t = StreamOf(s, frame->hd.stream_id);
    // Interim answers (1xx) are followed by the real head.
    if (t == nullptr || t->h2_status < 200) return 0;
    std::lock_guard<std::mutex> l(t->mu);
    if (t->head) return 0;
    t->code = t->h2_status;
    t->content_type = t->h2_content_type;
    t->head = true;
    if (t->idle.count() > 0) t->idle_deadline = Clock::now() + t->idle;
    t->RecordOnce();
    t->cv.notify_all();
    t->NotifyHead();
    return 0;
  }

  // A stream's bytes, taken as CurlDriver takes libcurl's. They are always
  // taken in (the server sent no more than the stream's window allowed);
  // a stream over the pause bound keeps its window until it resumes.
  static int OnH2Data(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t n,
                      void* ud) {
    static_cast<H2Conn*>(ud)->conn_owed += n;
    Transfer* t = StreamOf(s, id);
    if (t == nullptr) return 0;
    const char* ptr = reinterpret_cast<const char*>(data);
    std::lock_guard<std::mutex> l(t->mu);
    if (!t->failure.ok()) return 0;
    auto fail = [&](Status why) {
      t->failure = std::move(why);
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    };
    const bool failed = t->code < 200 || t->code > 299;
    if (failed && t->received + n > kMaxErrorBody) {
      return fail(Status::Error(t->url + ": the body of the answer (HTTP " +
                                std::to_string(t->code) + ") is longer than " +
                                MiB(kMaxErrorBody)));
    }
    if (t->released) return fail(Canceled());
    bool ends_line = false;
    if (Status taken = t->TakeIn(ptr, n, &ends_line); !taken.ok()) return fail(std::move(taken));
    t->h2_owed += n;
    if (!t->reader_waits && (t->Unread() > kPauseAbove || g_unread > kUnreadBudget)) {
      t->paused = true;
    }
    t->cv.notify_all();
    if (ends_line) t->NotifyReader();
    if (t->idle.count() > 0) t->idle_deadline = Clock::now() + t->idle;
    return 0;
  }

  static int OnH2Close(nghttp2_session* s, int32_t id, uint32_t code, void* ud) {
    Transfer* raw = StreamOf(s, id);
    if (raw == nullptr) return 0;
    nghttp2_session_set_stream_user_data(s, id, nullptr);
    auto* c = static_cast<H2Conn*>(ud);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    std::shared_ptr<Transfer> t = std::move(it->second);
    c->streams.erase(it);
    t->h2 = nullptr;
    Status err;
    bool untouched;
    bool head;
    {
      std::lock_guard<std::mutex> l(t->mu);
      err = t->failure;
      head = t->head;
      untouched = !t->head && t->received == 0 && !t->released;
    }
    // Not processed by the server, and nothing of it reached the caller:
    // another connection may take it.
    if (err.ok() && code == NGHTTP2_REFUSED_STREAM && untouched) {
      c->driver->Refused(std::move(t), *c, id);
      return 0;
    }
    if (err.ok() && code != NGHTTP2_NO_ERROR) {
      auto d = std::make_shared<TransportError>();
      d->curl_code = CURLE_HTTP2_STREAM;
      err = Status::Error(
          t->url + ": the server reset the stream (" + nghttp2_http2_strerror(code) + ")", d);
    } else if (err.ok() && !head) {
      err = Status::Error(t->url + ": the stream ended before its answer's head");
    }
    FinishTransfer(t.get(), err);
    return 0;
  }

  EventLoop& loop_;
  const std::function<void(std::shared_ptr<Transfer>)> fallback_;
  // The earliest deadline of the connections being made or idle.
  std::optional<Clock::time_point> next_;
  // Looks up the hosts of new HTTP/2 connections.
  Resolver resolver_;
  // HTTP/2 connections of the streams by serial, and what they read into.
  std::unordered_map<uint64_t, std::unique_ptr<H2Conn>> h2_conns_;
  uint64_t next_serial_ = 1;
  // Streams turned away unprocessed, until they are sent again.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> refused_;
  std::vector<uint8_t> read_buffer_ = std::vector<uint8_t>(64 << 10);
};

std::unique_ptr<H2Driver> H2Driver::New(EventLoop& loop,
                                        std::function<void(std::shared_ptr<Transfer>)> fallback) {
  return std::make_unique<H2DriverImpl>(loop, std::move(fallback));
}

platform::tls::ClientTlsOptions ClientTlsOptionsOf(const ClientConfig& c) {
  platform::tls::ClientTlsOptions o;
  o.ca_pem = c.ca_data;
  o.cert_pem = c.cert_data;
  o.key_pem = c.key_data;
  o.skip_verify = c.insecure_skip_tls_verify;
  return o;
}

std::shared_ptr<H2Target> NewH2Target(const ClientConfig& c, const std::string& url) {
  if (url.rfind("https://", 0) != 0 || !ProxyForRequest(url).empty()) return nullptr;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return nullptr;
  }
  char* h = nullptr;
  char* p = nullptr;
  char* path = nullptr;
  curl_url_get(u, CURLUPART_HOST, &h, 0);
  curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT);
  curl_url_get(u, CURLUPART_PATH, &path, 0);
  const std::string host = h ? h : "";
  const std::string port = p ? p : "443";
  std::string prefix = path ? path : "";
  curl_free(h);
  curl_free(p);
  curl_free(path);
  curl_url_cleanup(u);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (host.empty()) return nullptr;
  auto t = std::make_shared<H2Target>();
  t->connect_host = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  t->port = port;
  t->name = c.tls_server_name.empty() ? t->connect_host : c.tls_server_name;
  in6_addr scratch;
  t->name_is_address = inet_pton(AF_INET, t->name.c_str(), &scratch) == 1 ||
                       inet_pton(AF_INET6, t->name.c_str(), &scratch) == 1;
  t->authority =
      (c.tls_server_name.empty() ? host : c.tls_server_name) + (port == "443" ? "" : ":" + port);
  t->path_prefix = prefix;
  t->ctx = SharedH2Context(c);
  if (t->ctx == nullptr) return nullptr;
  return t;
}

}  // namespace platform::kube
