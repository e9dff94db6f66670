// The transport against a scripted TLS server that speaks just enough
// HTTP/2 and HTTP/1.1 to send answers with the exact framing and timing a
// case needs: what one transfer does must not hold up another.

#include "platform/kube/transport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/context/testing/eventually.h"
#include "platform/context/testing/fake_clock.h"
#include "platform/kube/client.h"
#include "platform/kube/errors.h"
#include "platform/kube/metrics.h"
#include "platform/kube/rate_limiter.h"
#include "platform/manager/testing/metrics.h"
#include "test/controlplane/certs.h"

namespace platform::kube {
namespace {

using namespace std::chrono_literals;

// HTTP/2 frame types and flags used here.
constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                  kWindowUpdate = 8;
constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4, kPadded = 8, kPriority = 0x20;

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f(9, '\0');
  f[0] = static_cast<char>(payload.size() >> 16);
  f[1] = static_cast<char>(payload.size() >> 8);
  f[2] = static_cast<char>(payload.size());
  f[3] = static_cast<char>(type);
  f[4] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) f[5 + i] = static_cast<char>(stream >> (24 - 8 * i));
  return f + payload;
}

// What the server answers.
struct Script {
  // An HTTP/2 request whose method is not GET, once sent whole: a head and
  // DATA frames of these sizes, the last ending the stream, all written at
  // once.
  std::vector<size_t> answer_frames;
  // Header fields the head carries besides the status, each one byte on the
  // wire that the client expands to 32.
  int head_fields = 0;
  // A GET over HTTP/1.1 (a watch): a head, then this body in chunks; the
  // stream stays open. Over HTTP/2 (a wake-up, see Transport::Do) a GET
  // gets a head and "{}", or the head only with `unanswered_gets`.
  std::string watch_body;
  // When set, an HTTP/2 request whose method is not GET is answered as soon
  // as its head arrives, before its body: this status and `early_body` as
  // application/json with a content-length, then RST_STREAM(NO_ERROR).
  std::string early_status;
  std::string early_body;
  // The early answer comes once this much of the body has arrived (0: with
  // the head); DATA that arrives after it is answered with
  // RST_STREAM(STREAM_CLOSED).
  size_t early_after = 0;
  // After the early answer the connection is reset, as a proxy in between
  // may do.
  bool reset_after_early = false;
  // HTTP/2 answers to requests whose method is not GET: this status (200
  // when empty), and when `answer_sized_by_request` a body of as many bytes
  // as the request's body gives in decimal, in place of `answer_frames`.
  std::string answer_status;
  bool answer_sized_by_request = false;
  // The first such answer pauses this long after its first DATA frame.
  std::chrono::milliseconds first_answer_pause{0};
  // The status line of an HTTP/1.1 GET ("200 OK" when empty); an answer
  // other than 200 ends after its body.
  std::string stream_status;
  // HTTP/2: the receive window of each stream and of the connection (when
  // 0, the protocol's 65535 and nothing given back); the connection's is
  // given back as DATA arrives, as a server that reads and drops the body
  // of a request it has answered does.
  uint32_t receive_window = 0;
  bool unanswered_gets = false;
  // An HTTP/1.1 GET ends after `watch_body`, as a list page does.
  bool end_body = false;
  // Whether a client offering HTTP/2 alone (the transport's streams) gets
  // it; if not, its handshake fails as a server without HTTP/2 fails it.
  // With it, an HTTP/2 GET gets `watch_body` (when set) as the client's
  // flow-control windows allow, and the stream stays open.
  bool h2_streams = false;
  // HTTP/2 GETs turned away unprocessed, as a server or proxy may: the
  // limit of open streams the server's SETTINGS give (0: none), a stream
  // beyond it refused with RST_STREAM(REFUSED_STREAM); the first this many
  // GETs of all connections refused so; the first this many connections
  // answering their first GET with GOAWAY below every stream (last stream
  // 0) and nothing else.
  uint32_t max_streams = 0;
  int refuse_gets = 0;
  int goaway_connections = 0;
  // Every HTTP/2 GET gets its head, then RST_STREAM(REFUSED_STREAM).
  bool refuse_after_head = false;
  // An HTTP/2 connection gets no SETTINGS, nor anything else.
  bool no_settings = false;
};

// A 32-bit value as HTTP/2 sends it.
std::string Big32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
  return out;
}

// A TCP socket on an ephemeral loopback port, listening when `listening`;
// the port in `port`. -1 when the socket cannot be had.
int LoopbackSocket(bool listening, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && listen(fd, 16) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

class ScriptedServer {
 public:
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    // A client that goes away mid-answer is a failed write, not the end of
    // the test process.
    signal(SIGPIPE, SIG_IGN);
    test::controlplane::TestCA ca("transport-test");
    root_pem_ = ca.root().cert_pem;
    auto leaf = ca.Leaf();
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    const std::string chain_pem = ca.Chain(leaf);
    BIO* chain = BIO_new_mem_buf(chain_pem.data(), -1);
    X509* cert = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_.get(), cert);
    X509_free(cert);
    while (X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
      SSL_CTX_add_extra_chain_cert(ctx_.get(), extra);  // takes ownership
    }
    BIO_free(chain);
    BIO* key = BIO_new_mem_buf(leaf.key_pem.data(), -1);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    SSL_CTX_use_PrivateKey(ctx_.get(), pkey);
    EVP_PKEY_free(pkey);
    BIO_free(key);
    SSL_CTX_set_alpn_select_cb(ctx_.get(), SelectAlpn, this);

    listener_ = LoopbackSocket(true, &port_);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~ScriptedServer() {
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    close(listener_);
  }

  // The GETs that came over HTTP/2 so far (wake-ups of stalled answers).
  int h2_gets() const { return h2_gets_; }
  // The handshakes refused for offering HTTP/2 alone.
  int refused_h2() const { return refused_h2_; }
  // The HTTP/2 streams refused for going beyond `max_streams`.
  int over_limit() const { return over_limit_; }
  // The bytes of `watch_body` sent on each HTTP/2 stream so far, by stream
  // in the order they were opened.
  std::vector<size_t> StreamedBytes() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<size_t> out;
    for (const auto& [id, n] : streamed_) out.push_back(n);
    return out;
  }

  // The client ports of the connections accepted so far.
  std::vector<int> PeerPorts() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<int> ports;
    for (int fd : fds_) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        ports.push_back(ntohs(peer.sin_port));
      }
    }
    return ports;
  }

  ClientConfig Config() const {
    ClientConfig c;
    c.host = "https://127.0.0.1:" + std::to_string(port_);
    c.ca_data = root_pem_;
    return c;
  }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };

  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg) {
    auto* self = static_cast<ScriptedServer*>(arg);
    if (!self->script_.h2_streams && inlen == 3 && std::memcmp(in, "\x02h2", 3) == 0) {
      ++self->refused_h2_;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    for (const char* want : {"h2", "http/1.1"}) {
      size_t n = std::strlen(want);
      for (unsigned int i = 0; i < inlen; i += 1 + in[i]) {
        if (in[i] == n && std::memcmp(in + i + 1, want, n) == 0) {
          *out = in + i + 1;
          *outlen = in[i];
          return SSL_TLSEXT_ERR_OK;
        }
      }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  void Accept() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> l(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::unique_ptr<SSL, SslFree> owned(SSL_new(ctx_.get()));
    SSL* ssl = owned.get();
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const unsigned char* proto = nullptr;
      unsigned int n = 0;
      SSL_get0_alpn_selected(ssl, &proto, &n);
      if (n == 2 && std::memcmp(proto, "h2", 2) == 0) {
        ServeH2(ssl, fd);
      } else {
        ServeH1(ssl);
      }
    }
    owned.reset();
    {
      // Off the list before the number can be reused.
      std::lock_guard<std::mutex> l(mu_);
      fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    }
    close(fd);
  }

  static bool ReadFull(SSL* ssl, std::string& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      int r = SSL_read(ssl, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) return false;
      got += r;
    }
    return true;
  }

  static bool Write(SSL* ssl, const std::string& s) {
    return s.empty() ||
           SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }

  // One HTTP/2 connection: its socket and what the server knows of each of
  // its streams.
  struct H2Connection {
    H2Connection(SSL* ssl, int fd) : ssl(ssl), fd(fd) {}

    SSL* ssl;
    int fd;
    // Whether the stream's request is a GET.
    std::map<uint32_t, bool> gets;
    // The GETs open; whether the connection goes away at its first GET,
    // and has gone.
    std::set<uint32_t> open;
    bool goes_away = false;
    bool gone = false;
    // The request's body, kept for `answer_sized_by_request`.
    std::map<uint32_t, std::string> bodies;
    // The bytes of the request's body read while an early answer waits.
    std::map<uint32_t, size_t> received;
    std::set<uint32_t> answered_early;
    // GETs sending `watch_body`: how much each has sent, and the client's
    // windows of the connection and of each stream.
    std::map<uint32_t, size_t> streaming;
    int64_t conn_window = 65535;
    int64_t initial_window = 65535;
    std::map<uint32_t, int64_t> windows;
  };

  // Answers the connection's control frames and each request as the script
  // says, until the client goes away.
  void ServeH2(SSL* ssl, int fd) {
    if (script_.no_settings) {
      // Read until the client goes away.
      std::string ignored;
      while (ReadFull(ssl, ignored, 1)) {
      }
      return;
    }
    if (!OpenH2(ssl)) return;
    H2Connection c(ssl, fd);
    c.goes_away = h2_connections_++ < script_.goaway_connections;
    std::string head, payload;
    while (ReadFull(ssl, head, 9)) {
      size_t len = (uint8_t(head[0]) << 16) | (uint8_t(head[1]) << 8) | uint8_t(head[2]);
      uint8_t type = head[3], flags = head[4];
      uint32_t stream = ((uint8_t(head[5]) & 0x7f) << 24) | (uint8_t(head[6]) << 16) |
                        (uint8_t(head[7]) << 8) | uint8_t(head[8]);
      if (!ReadFull(ssl, payload, len)) return;
      if (type == kSettings && !(flags & kAck)) {
        OnH2Settings(c, payload);
      } else if (type == kWindowUpdate && payload.size() == 4) {
        OnH2WindowUpdate(c, stream, payload);
      } else if (type == kPing && !(flags & kAck)) {
        Write(ssl, Frame(kPing, kAck, 0, payload));
      } else if (type == kGoaway) {
        return;
      } else if (type == kRstStream) {
        c.open.erase(stream);
      } else if (type == kHeaders) {
        OnH2Headers(c, stream, flags, payload);
      } else if (type == kData) {
        OnH2Data(c, stream, flags, payload);
      }
    }
  }

  // Reads the client's preface and sends the server's SETTINGS, with the
  // script's receive window when it is larger than the protocol's.
  bool OpenH2(SSL* ssl) {
    std::string preface;
    std::string entries;
    // SETTINGS_MAX_CONCURRENT_STREAMS (3).
    if (script_.max_streams > 0) entries = std::string("\0\x03", 2) + Big32(script_.max_streams);
    const uint32_t window = script_.receive_window;
    std::string window_update;
    if (window > 65535) {
      // SETTINGS_INITIAL_WINDOW_SIZE (4), and the connection's window.
      entries += std::string("\0\x04", 2) + Big32(window);
      window_update = Frame(kWindowUpdate, 0, 0, Big32(window - 65535));
    }
    const std::string settings = Frame(kSettings, 0, 0, entries) + window_update;
    return ReadFull(ssl, preface, 24) && Write(ssl, settings);
  }

  // Whether the server gives back the window that DATA takes up (with the
  // protocol's window it gives back nothing).
  bool GivesBackWindow() const { return script_.receive_window > 65535; }

  // The client's SETTINGS: a new initial window moves every stream's window
  // by the difference. Acknowledged, and the bodies go on as far as the
  // windows now allow.
  void OnH2Settings(H2Connection& c, const std::string& payload) {
    for (size_t at = 0; at + 6 <= payload.size(); at += 6) {
      if (payload[at] != 0 || payload[at + 1] != 4) continue;  // INITIAL_WINDOW_SIZE
      uint32_t value = 0;
      for (int i = 0; i < 4; ++i) value = (value << 8) | uint8_t(payload[at + 2 + i]);
      for (auto& [id, w] : c.windows) w += int64_t{value} - c.initial_window;
      c.initial_window = value;
    }
    Write(c.ssl, Frame(kSettings, kAck, 0, ""));
    PumpH2(c);
  }

  // The client gives back window, of the connection (stream 0) or of one
  // stream; the bodies go on as far as it allows.
  void OnH2WindowUpdate(H2Connection& c, uint32_t stream, const std::string& payload) {
    uint32_t increment = 0;
    for (int i = 0; i < 4; ++i) increment = (increment << 8) | uint8_t(payload[i]);
    increment &= 0x7fffffff;
    (stream == 0 ? c.conn_window : c.windows[stream]) += increment;
    PumpH2(c);
  }

  // Sends of each streamed `watch_body` what the connection's and the
  // stream's windows allow.
  void PumpH2(H2Connection& c) {
    const std::string& body = script_.watch_body;
    for (auto& [id, at] : c.streaming) {
      while (at < body.size() && c.conn_window > 0 && c.windows[id] > 0) {
        const size_t n = std::min<size_t>(
            {body.size() - at, 16384, size_t(c.conn_window), size_t(c.windows[id])});
        if (!Write(c.ssl, Frame(kData, 0, id, body.substr(at, n)))) return;
        at += n;
        c.conn_window -= static_cast<int64_t>(n);
        c.windows[id] -= static_cast<int64_t>(n);
        std::lock_guard<std::mutex> l(mu_);
        streamed_[id] = at;
      }
    }
  }

  // A request's head: a GET is counted; another request is answered early
  // when the script says so, else when its head ends it.
  void OnH2Headers(H2Connection& c, uint32_t stream, uint8_t flags, const std::string& payload) {
    size_t at = (flags & kPadded) ? 1 : 0;
    if (flags & kPriority) at += 5;
    // Skip table size updates; the method comes first, and GET is the
    // static table's entry 2.
    while (at < payload.size() && (uint8_t(payload[at]) & 0xe0) == 0x20) ++at;
    const bool get = at < payload.size() && uint8_t(payload[at]) == 0x82;
    c.gets[stream] = get;
    if (get) {
      ++h2_gets_;
      if (!AdmitH2(c, stream)) return;
    }
    if (!get && !script_.early_status.empty() && script_.early_after == 0) {
      AnswerH2Early(c, stream);
      return;
    }
    if ((flags & kEndStream) && (get || script_.early_status.empty())) AnswerH2(c, stream);
  }

  // Whether a GET is taken: after GOAWAY it is not processed, and the
  // script may refuse it with RST_STREAM(REFUSED_STREAM).
  bool AdmitH2(H2Connection& c, uint32_t stream) {
    if (c.gone) return false;
    if (c.goes_away) {
      c.gone = true;
      Write(c.ssl, Frame(kGoaway, 0, 0, Big32(0) + Big32(0)));
      return false;
    }
    const bool over = script_.max_streams > 0 && c.open.size() >= script_.max_streams;
    if (over) ++over_limit_;
    if (over || refused_gets_++ < script_.refuse_gets) {
      // REFUSED_STREAM (7).
      Write(c.ssl, Frame(kRstStream, 0, stream, Big32(7)));
      return false;
    }
    c.open.insert(stream);
    return true;
  }

  // A piece of a request's body: dropped after an early answer, counted
  // towards one that waits for it, kept when the answer's size depends on
  // it; the request is answered when its body ends.
  void OnH2Data(H2Connection& c, uint32_t stream, uint8_t flags, const std::string& payload) {
    const uint32_t len = static_cast<uint32_t>(payload.size());
    if (c.answered_early.count(stream) != 0) {
      if (GivesBackWindow() && len > 0) Write(c.ssl, Frame(kWindowUpdate, 0, 0, Big32(len)));
      // DATA of a stream it has closed, as a server that reads on says
      // (STREAM_CLOSED).
      if (GivesBackWindow()) Write(c.ssl, Frame(kRstStream, 0, stream, Big32(5)));
      return;
    }
    const bool get = c.gets[stream];
    if (!get && !script_.early_status.empty()) {
      c.received[stream] += len;
      if (GivesBackWindow() && len > 0) {
        Write(c.ssl,
              Frame(kWindowUpdate, 0, 0, Big32(len)) + Frame(kWindowUpdate, 0, stream, Big32(len)));
      }
      if (c.received[stream] >= script_.early_after || (flags & kEndStream)) {
        AnswerH2Early(c, stream);
      }
      return;
    }
    if (!get && script_.answer_sized_by_request) c.bodies[stream] += payload;
    if (GivesBackWindow() && len > 0) Write(c.ssl, Frame(kWindowUpdate, 0, 0, Big32(len)));
    if ((flags & kEndStream) && (get || script_.early_status.empty())) AnswerH2(c, stream);
  }

  // The script's early answer, before the request's body is read, and the
  // stream's end; the connection reset after it when the script says so.
  void AnswerH2Early(H2Connection& c, uint32_t stream) {
    // Literal fields with the static table's names :status (8),
    // content-type (31) and content-length (28).
    auto field = [](std::string name_index, const std::string& value) {
      return name_index + static_cast<char>(value.size()) + value;
    };
    const std::string& body = script_.early_body;
    std::string head = field("\x08", script_.early_status) + field("\x0f\x10", "application/json") +
                       field("\x0f\x0d", std::to_string(body.size()));
    Write(c.ssl, Frame(kHeaders, kEndHeaders, stream, head) +
                     Frame(kData, kEndStream, stream, body) +
                     Frame(kRstStream, 0, stream, std::string(4, '\0')));
    c.answered_early.insert(stream);
    if (script_.reset_after_early) {
      // At once, dropping what is unread: the client may not get to read
      // the answer before it learns of the reset.
      linger hard{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      shutdown(c.fd, SHUT_RD);
      ::close(dup(c.fd));
    }
  }

  // The answer to a whole request: a GET's "{}" (or nothing, or
  // `watch_body` as the windows allow), another's status and DATA frames
  // as the script sizes them, written in one segment unless the first
  // answer pauses.
  void AnswerH2(H2Connection& c, uint32_t stream) {
    const bool get = c.gets[stream];
    // :status 200 and "accept-encoding: gzip, deflate" are the static
    // table's entries 8 and 16; another status is a literal with the
    // name of entry 8.
    const std::string status =
        script_.answer_status.empty()
            ? std::string("\x88")
            : "\x08" + std::string(1, static_cast<char>(script_.answer_status.size())) +
                  script_.answer_status;
    std::string reply =
        Frame(kHeaders, kEndHeaders, stream,
              (get ? std::string("\x88") : status) + std::string(script_.head_fields, '\x90'));
    std::vector<size_t> sizes = script_.answer_frames;
    if (script_.answer_sized_by_request) {
      sizes.clear();
      for (size_t left = std::strtoull(c.bodies[stream].c_str(), nullptr, 10); left > 0;) {
        sizes.push_back(std::min<size_t>(left, 16384));
        left -= sizes.back();
      }
      if (sizes.empty()) sizes.push_back(0);
    }
    // Where the answer pauses, if it does.
    size_t pause_at = std::string::npos;
    const bool streams_body = get && script_.h2_streams && !script_.watch_body.empty();
    if (get && script_.refuse_after_head) {
      // A head, then a refusal that can no longer be true.
      Write(c.ssl,
            Frame(kHeaders, kEndHeaders, stream, "\x88") + Frame(kRstStream, 0, stream, Big32(7)));
      c.open.erase(stream);
      return;
    }
    if (streams_body) {
      // The head without the end of the stream; the body follows as the
      // windows allow.
      reply = Frame(kHeaders, kEndHeaders, stream, "\x88");
      c.streaming[stream] = 0;
      c.windows[stream] = c.initial_window;
    } else if (get && !script_.unanswered_gets) {
      reply += Frame(kData, kEndStream, stream, "{}");
      c.open.erase(stream);
    }
    for (size_t i = 0; !get && i < sizes.size(); ++i) {
      reply +=
          Frame(kData, i + 1 == sizes.size() ? kEndStream : 0, stream, std::string(sizes[i], 'x'));
      if (i == 0 && script_.first_answer_pause.count() > 0 && !paused_once_.exchange(true)) {
        pause_at = reply.size();
      }
    }
    // All of it in one segment, so the client finds it complete when
    // it next reads.
    int on = 1, off = 0;
    setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    if (pause_at == std::string::npos) {
      Write(c.ssl, reply);
    } else {
      Write(c.ssl, reply.substr(0, pause_at));
      setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
      std::this_thread::sleep_for(script_.first_answer_pause);
      setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      Write(c.ssl, reply.substr(pause_at));
    }
    setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    if (streams_body) PumpH2(c);
  }

  void ServeH1(SSL* ssl) {
    std::string req;
    char c;
    while (req.size() < 4 || req.compare(req.size() - 4, 4, "\r\n\r\n") != 0) {
      if (SSL_read(ssl, &c, 1) != 1) return;
      req += c;
    }
    if (req.rfind("GET ", 0) != 0 && !script_.early_status.empty()) {
      // Answered before the body is read, which is then read and dropped.
      const std::string& body = script_.early_body;
      Write(ssl, "HTTP/1.1 " + script_.early_status +
                     " Early\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      while (SSL_read(ssl, &c, 1) == 1) {
      }
      return;
    }
    const std::string status = script_.stream_status.empty() ? "200 OK" : script_.stream_status;
    if (!Write(ssl, "HTTP/1.1 " + status +
                        "\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    constexpr size_t kChunk = 64 << 10;
    for (size_t at = 0; at < script_.watch_body.size(); at += kChunk) {
      std::string part = script_.watch_body.substr(at, kChunk);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      if (!Write(ssl, size + part + "\r\n")) return;
    }
    if ((script_.end_body || status.rfind("200 ", 0) != 0) && !Write(ssl, "0\r\n\r\n")) return;
    // The watch stays open and quiet until the client goes.
    while (SSL_read(ssl, &c, 1) == 1) {
    }
  }

  Script script_;
  std::atomic<int> h2_gets_{0};
  std::atomic<int> refused_h2_{0};
  std::atomic<int> over_limit_{0};
  std::atomic<int> refused_gets_{0};
  std::atomic<int> h2_connections_{0};
  // Under mu_: what each streaming GET has sent of `watch_body`, by stream.
  std::map<uint32_t, size_t> streamed_;
  std::atomic<bool> paused_once_{false};
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::string root_pem_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

HttpRequest Post() {
  HttpRequest r;
  r.method = "POST";
  r.path = "/answer";
  r.body = "{}";
  r.content_type = "application/json";
  return r;
}

HttpRequest Watch() {
  HttpRequest r;
  r.path = "/watch?watch=true";
  return r;
}

// A server whose watches send `body`.
Script WatchScript(std::string body) {
  Script s;
  s.watch_body = std::move(body);
  return s;
}

// `n` lines of about `size` bytes each, numbered from `first`.
std::string Lines(int first, int n, size_t size) {
  std::string out;
  for (int i = first; i < first + n; ++i) {
    std::string head = "{\"n\":" + std::to_string(i) + ",\"pad\":\"";
    out += head + std::string(size > head.size() + 3 ? size - head.size() - 3 : 0, 'p') + "\"}\n";
  }
  return out;
}

// The number of a line made by Lines.
int LineNumber(const std::string& line) { return std::atoi(line.c_str() + std::strlen("{\"n\":")); }

// Answers that arrive whole while a quiet watch of the same client is open,
// shaped so that their last frame is the one that overflows a receive
// buffer: each must complete without waiting for more traffic.
TEST(TransportTest, AnswersCompleteWhileAQuietWatchIsOpen) {
  const struct {
    const char* name;
    int head_fields;
    std::vector<size_t> frames;
  } kCases[] = {
      // The head (15 bytes as handed on) and one frame: a little more than
      // libcurl's default buffer of 16 KiB.
      {"one frame", 0, {16380}},
      // A head of 3 KiB as handed on and a frame in one TLS record, which
      // the client reads at once.
      {"one frame after a long head", 100, {16265}},
      // Frames that take more than one read of the connection: together a
      // little more than a 64 KiB buffer.
      {"four frames", 0, {16384, 16384, 16384, 16380}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (size_t n : c.frames) total += n;
    ScriptedServer server({.answer_frames = c.frames,
                           .head_fields = c.head_fields,
                           .watch_body = "",
                           .early_status = "",
                           .early_body = "",
                           .early_after = 0,
                           .reset_after_early = false,
                           .answer_status = "",
                           .answer_sized_by_request = false,
                           .first_answer_pause = 0ms,
                           .stream_status = "",
                           .receive_window = 0,
                           .unanswered_gets = false});
    auto transport = Transport::New(server.Config());
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [watch_ctx, stop_watch] = WithTimeout(Context::Background(), 60s);
    auto watch = (*transport)->Stream(watch_ctx, Watch());
    ASSERT_TRUE(watch.ok()) << watch.status().message();
    auto code = (*watch)->WaitHead();
    ASSERT_TRUE(code.ok() && *code == 200);

    for (int i = 0; i < 3; ++i) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
      auto r = (*transport)->Do(ctx, Post());
      cancel();
      ASSERT_TRUE(r.ok()) << "request " << i << ": " << r.status().message();
      EXPECT_EQ(r->code, 200);
      EXPECT_EQ(r->body.size(), total);
    }
    stop_watch();
  }
}

// Every request counts once in the client's metrics, by its answer's code,
// its method and the server's host and port: a watch as soon as its head is
// in, while it stays open, and a request that got no answer as "<error>".
TEST(TransportTest, RequestsAreCountedByCodeMethodAndHost) {
  Script script = WatchScript("{}\n");
  script.answer_status = "404";
  script.answer_sized_by_request = true;
  ScriptedServer server(script);
  // A port nothing listens on.
  int port = 0;
  int fd = LoopbackSocket(false, &port);
  ASSERT_GE(fd, 0);
  close(fd);
  ClientConfig refused = server.Config();
  refused.host = "https://127.0.0.1:" + std::to_string(port);
  const struct {
    const char* name;
    ClientConfig config;
    bool watch;
    std::string code;
    std::string method;
  } kCases[] = {
      {"an answered request", server.Config(), false, "404", "POST"},
      {"an open watch", server.Config(), true, "200", "GET"},
      {"no answer", refused, false, "<error>", "POST"},
      {"a watch with no answer", refused, true, "<error>", "GET"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string host = c.config.host.substr(std::string("https://").size());
    auto sample = [&](const std::string& family, std::map<std::string, std::string> labels) {
      return manager::testing::Sample(ClientMetricsRegistry()->Collect(), family, labels)
          .value_or(0);
    };
    const std::map<std::string, std::string> labels{
        {"code", c.code}, {"method", c.method}, {"host", host}};
    const double before = sample("rest_client_requests_total", labels);
    const double latencies =
        sample("rest_client_request_duration_seconds", {{"verb", c.method}, {"host", host}});
    auto transport = Transport::New(c.config);
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    if (c.watch) {
      auto watch = (*transport)->Stream(ctx, Watch());
      ASSERT_TRUE(watch.ok()) << watch.status().message();
      auto code = (*watch)->WaitHead();
      if (c.code == "<error>") {
        ASSERT_FALSE(code.ok());
        EXPECT_TRUE(IsConnectionRefused(code.status())) << code.status().message();
      } else {
        ASSERT_TRUE(code.ok() && *code == 200);
      }
      EXPECT_EQ(sample("rest_client_requests_total", labels), before + 1);
    } else {
      HttpRequest req = Post();
      req.body = "2";
      auto r = (*transport)->Do(ctx, req);
      EXPECT_EQ(r.ok(), c.code != "<error>") << r.status().message();
      EXPECT_EQ(sample("rest_client_requests_total", labels), before + 1);
    }
    cancel();
    EXPECT_GE(sample("rest_client_request_duration_seconds", {{"verb", c.method}, {"host", host}}),
              latencies + 1);
  }
}

// A request its caller cancels before any answer counts as "<cancelled>",
// not as a failure of the server; one whose caller's deadline passes first
// is a failure to answer ("<error>").
TEST(TransportTest, RequestsTheCallerCancelledAreCountedApart) {
  ScriptedServer server(WatchScript("{}\n"));
  // A server that takes connections and never answers.
  int port = 0;
  int fd = LoopbackSocket(true, &port);
  ASSERT_GE(fd, 0);
  ClientConfig silent = server.Config();
  silent.host = "https://127.0.0.1:" + std::to_string(port);
  const std::string host = silent.host.substr(std::string("https://").size());
  auto sample = [&](const std::string& code) {
    return manager::testing::Sample(ClientMetricsRegistry()->Collect(),
                                    "rest_client_requests_total",
                                    {{"code", code}, {"method", "POST"}, {"host", host}})
        .value_or(0);
  };
  auto transport = Transport::New(silent);
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  const struct {
    const char* name;
    bool cancel;  // else the deadline passes
    const char* code;
  } kCases[] = {
      {"cancelled by its caller", true, "<cancelled>"},
      {"its caller's deadline passed", false, "<error>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const double cancelled = sample("<cancelled>");
    const double failed = sample("<error>");
    auto [ctx, cancel] = WithTimeout(Context::Background(), c.cancel ? 30s : 500ms);
    std::thread canceller;
    int conn = -1;
    if (c.cancel) {
      // Cancelled once the request's connection is in; the connection stays
      // open until the request has ended.
      canceller = std::thread([fd, &conn, cancel = cancel] {
        conn = accept(fd, nullptr, nullptr);
        cancel();
      });
    }
    auto r = (*transport)->Do(ctx, Post());
    if (canceller.joinable()) canceller.join();
    if (conn >= 0) close(conn);
    cancel();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(sample(c.code), (c.cancel ? cancelled : failed) + 1);
    EXPECT_EQ(sample(c.cancel ? "<error>" : "<cancelled>"), c.cancel ? failed : cancelled);
  }
  close(fd);
}

// A watch whose reader stays far behind is paused while the server has more
// of it to send; requests of the same client are answered meanwhile, and the
// watch then delivers every line in order.
TEST(TransportTest, PausedWatchHoldsUpNoRequestAndLosesNothing) {
  constexpr int kLines = 12000;  // about 12 MB
  std::string body;
  for (int i = 0; i < kLines; ++i) {
    body += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(1000, 'p') + "\"}\n";
  }
  ScriptedServer server({.answer_frames = {2},
                         .head_fields = 0,
                         .watch_body = body,
                         .early_status = "",
                         .early_body = "",
                         .early_after = 0,
                         .reset_after_early = false,
                         .answer_status = "",
                         .answer_sized_by_request = false,
                         .first_answer_pause = 0ms,
                         .stream_status = "",
                         .receive_window = 0,
                         .unanswered_gets = false});
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [watch_ctx, stop_watch] = WithTimeout(Context::Background(), 60s);
  auto watch = (*transport)->Stream(watch_ctx, Watch());
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  auto first = (*watch)->ReadLine();
  ASSERT_TRUE(first.ok() && first->has_value());

  for (int i = 0; i < 5; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto r = (*transport)->Do(ctx, Post());
    cancel();
    ASSERT_TRUE(r.ok()) << "request " << i << ": " << r.status().message();
    EXPECT_EQ(r->body, "xx");
  }
  for (int i = 1; i < kLines; ++i) {
    auto line = (*watch)->ReadLine();
    ASSERT_TRUE(line.ok() && line->has_value()) << "line " << i;
    ASSERT_EQ(line->value().substr(0, line->value().find(',')), "{\"n\":" + std::to_string(i));
  }
  stop_watch();
}

// A paused watch goes on whenever its reader waits for a line that is not
// complete yet, whatever the length of that line, up to the bound of one
// line; a longer line fails the watch instead of stopping it.
TEST(TransportTest, WatchLinesLongerThanThePauseBoundArriveAndTooLongOnesFail) {
  const struct {
    const char* name;
    std::string body;
    int lines;  // expected; -1: the watch fails
    std::chrono::milliseconds reader_late;
  } kCases[] = {
      {"7 MiB of small lines, then 3 MiB in one, to a late reader",
       Lines(0, 7 * 1024, 1024) + Lines(7 * 1024, 1, 3 << 20), 7 * 1024 + 1, 1000ms},
      {"one line of 10 MiB", Lines(0, 1, 10 << 20) + Lines(1, 1, 10), 2, 0ms},
      {"one line of 17 MiB", Lines(0, 1, 10) + Lines(1, 1, 17 << 20), -1, 0ms},
      // Lines(.., size) counts the line break.
      {"one line of 16 MiB, the bound", Lines(0, 1, 10) + Lines(1, 1, (16 << 20) + 1), 2, 0ms},
      {"one line a byte over 16 MiB", Lines(0, 1, 10) + Lines(1, 1, (16 << 20) + 2), -1, 0ms},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(WatchScript(c.body));
    auto transport = Transport::New(server.Config());
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [ctx, stop] = WithTimeout(Context::Background(), 60s);
    auto watch = (*transport)->Stream(ctx, Watch());
    ASSERT_TRUE(watch.ok()) << watch.status().message();
    std::this_thread::sleep_for(c.reader_late);
    int got = 0;
    Status failed;
    for (;;) {
      auto line = (*watch)->ReadLine();
      if (!line.ok()) {
        failed = line.status();
        break;
      }
      ASSERT_TRUE(line->has_value()) << "the watch stays open";
      ASSERT_EQ(LineNumber(**line), got);
      if (++got == c.lines) break;
    }
    if (c.lines < 0) {
      EXPECT_EQ(got, 1);
      EXPECT_NE(failed.message().find("longer than 16 MiB"), std::string::npos) << failed.message();
    } else {
      EXPECT_EQ(got, c.lines) << failed.message();
    }
    stop();
  }
}

// Whether `s` calls back (once) within 30 s of WhenReadable.
bool CallsBack(HttpStream& s) {
  auto called = std::make_shared<std::promise<void>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  s.WhenReadable([called, count] {
    if (count->fetch_add(1) == 0) called->set_value();
  });
  const bool came = called->get_future().wait_for(30s) == std::future_status::ready;
  return came && count->load() == 1;
}

// A reader that waits through WhenReadable gets what a blocked ReadLine
// would: every line of a watch paused at its bound with a line still
// incomplete (the wait resumes it), the rest and the end of a body, and a
// Cancel; each ReadLine after the callback then returns without waiting.
TEST(TransportTest, AReaderCalledBackGetsEveryLineTheEndAndACancel) {
  constexpr int kSmall = 7 * 1024;
  ScriptedServer paused(WatchScript(Lines(0, kSmall, 1024) + Lines(kSmall, 1, 3 << 20)));
  auto transport = Transport::New(paused.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx, stop] = WithTimeout(Context::Background(), 60s);
  auto watch = (*transport)->Stream(ctx, Watch());
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  platform::testing::Eventually([] { return UnreadStreamBytes() >= (int64_t{8} << 20); }, 30s);
  for (int i = 0; i <= kSmall; ++i) {
    ASSERT_TRUE(CallsBack(**watch)) << "line " << i;
    auto line = (*watch)->ReadLine();
    ASSERT_TRUE(line.ok() && line->has_value()) << "line " << i;
    ASSERT_EQ(LineNumber(**line), i);
  }
  (*watch)->Cancel();
  stop();

  Script ends = WatchScript("a\nb");
  ends.end_body = true;
  ScriptedServer ending(ends);
  transport = Transport::New(ending.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx2, stop2] = WithTimeout(Context::Background(), 60s);
  watch = (*transport)->Stream(ctx2, Watch());
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  for (const char* want : {"a", "b"}) {
    ASSERT_TRUE(CallsBack(**watch)) << want;
    auto line = (*watch)->ReadLine();
    ASSERT_TRUE(line.ok() && line->has_value()) << want;
    EXPECT_EQ(**line, want);
  }
  ASSERT_TRUE(CallsBack(**watch));
  auto end = (*watch)->ReadLine();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  stop2();

  ScriptedServer quiet(WatchScript(""));
  transport = Transport::New(quiet.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx3, stop3] = WithTimeout(Context::Background(), 60s);
  watch = (*transport)->Stream(ctx3, Watch());
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  std::atomic<int> calls{0};
  (*watch)->WhenReadable([&calls] { ++calls; });
  EXPECT_EQ(calls.load(), 0);
  (*watch)->Cancel();
  EXPECT_EQ(calls.load(), 1);
  auto cancelled = (*watch)->ReadLine();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.status().Is(Canceled())) << cancelled.status().message();
  stop3();
}

// Watches whose readers are behind hold one budget of unread bytes between
// them, not a share each; every line still arrives once they read.
TEST(TransportTest, WatchesThatAreNotReadShareOneBudget) {
  constexpr int kWatches = 12;
  constexpr int kLines = 7 * 1024;  // 7 MiB each, under the bound of one watch
  ScriptedServer server(WatchScript(Lines(0, kLines, 1024)));
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx, stop] = WithTimeout(Context::Background(), 120s);
  std::vector<std::unique_ptr<HttpStream>> watches;
  for (int i = 0; i < kWatches; ++i) {
    auto w = (*transport)->Stream(ctx, Watch());
    ASSERT_TRUE(w.ok()) << w.status().message();
    watches.push_back(std::move(*w));
  }
  // Until the budget is nearly full, then until every watch has stopped
  // receiving: a busy machine may hold the server up for a while before.
  EXPECT_TRUE(
      platform::testing::Eventually([] { return UnreadStreamBytes() > (int64_t{60} << 20); }, 60s));
  int64_t last = -1;
  for (int i = 0; i < 100 && UnreadStreamBytes() != last; ++i) {
    last = UnreadStreamBytes();
    std::this_thread::sleep_for(200ms);
  }
  // The budget, and what each watch took in before it was paused; what the
  // buffers take besides, at most two pieces of 256 KiB a watch.
  EXPECT_LE(UnreadStreamBytes(), (int64_t{64} << 20) + kWatches * (int64_t{64} << 10));
  EXPECT_LE(HeldStreamBytes(), (int64_t{64} << 20) + kWatches * (int64_t{576} << 10));
  std::printf("%d stalled watches: %lld bytes unread, buffers %lld\n", kWatches,
              static_cast<long long>(UnreadStreamBytes()),
              static_cast<long long>(HeldStreamBytes()));
  for (auto& w : watches) {
    for (int i = 0; i < kLines; ++i) {
      auto line = w->ReadLine();
      ASSERT_TRUE(line.ok() && line->has_value()) << "line " << i;
      ASSERT_EQ(LineNumber(**line), i);
    }
  }
  watches.clear();
  EXPECT_EQ(UnreadStreamBytes(), 0);
  stop();
}

// A stream its reader stops leaves the shared budget at once, paused or
// not, before the transfer engine has ended its transfer; reading it after
// fails as cancelled.
TEST(TransportTest, AStoppedStreamLeavesTheBudgetAtOnce) {
  ScriptedServer server(WatchScript(Lines(0, 10 * 1024, 1024)));
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx, stop] = WithTimeout(Context::Background(), 60s);
  auto watch = (*transport)->Stream(ctx, Watch());
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  // Until it is paused at its bound.
  platform::testing::Eventually([] { return UnreadStreamBytes() >= (int64_t{8} << 20); }, 30s);
  ASSERT_GE(UnreadStreamBytes(), int64_t{8} << 20);
  (*watch)->Cancel();
  EXPECT_EQ(UnreadStreamBytes(), 0);
  EXPECT_EQ(HeldStreamBytes(), 0);
  auto line = (*watch)->ReadLine();
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.status().Is(Canceled())) << line.status().message();
  stop();
}

// A stream that asks for an idle bound fails once its server sends nothing
// for that long; one paused for its late reader is not quiet and outlasts
// the bound however long the reader takes.
TEST(TransportTest, IdleBoundEndsQuietStreamsNotPausedOnes) {
  const struct {
    const char* name;
    int lines;
    std::chrono::seconds reader_late;
    bool fails;
  } kCases[] = {
      {"quiet after one line", 1, 0s, true},
      // 12 MiB, paused most of the time the reader is late.
      {"paused", 12 * 1024, 8s, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(WatchScript(Lines(0, c.lines, 1024)));
    auto transport = Transport::New(server.Config());
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [ctx, stop] = WithTimeout(Context::Background(), 60s);
    HttpRequest req = Watch();
    req.idle_timeout = 1s;
    auto watch = (*transport)->Stream(ctx, req);
    ASSERT_TRUE(watch.ok()) << watch.status().message();
    std::this_thread::sleep_for(c.reader_late);
    for (int i = 0; i < c.lines; ++i) {
      auto line = (*watch)->ReadLine();
      ASSERT_TRUE(line.ok() && line->has_value())
          << "line " << i << ": " << (line.ok() ? "end" : line.status().message());
      ASSERT_EQ(LineNumber(**line), i);
    }
    if (c.fails) {
      auto next = (*watch)->ReadLine();
      ASSERT_FALSE(next.ok());
      const auto* t = next.status().Find<TransportError>();
      ASSERT_NE(t, nullptr) << next.status().message();
      EXPECT_TRUE(t->timed_out) << next.status().message();
    }
    stop();
  }
}

// Every quiet stream ends at its own idle bound, however many share the
// engine's timers, and each one's reader learns it as a time-out.
TEST(TransportTest, IdleBoundEndsEachOfManyQuietStreams) {
  constexpr int kStreams = 20;
  ScriptedServer server(WatchScript(Lines(0, 1, 64)));
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx, stop] = WithTimeout(Context::Background(), 60s);
  std::vector<std::unique_ptr<HttpStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    HttpRequest req = Watch();
    // Bounds of 3 and 4 s, so that the timers do not all come up at once,
    // and a busy machine still brings each stream its first line in time.
    req.idle_timeout = std::chrono::seconds(3 + i % 2);
    auto watch = (*transport)->Stream(ctx, req);
    ASSERT_TRUE(watch.ok()) << watch.status().message();
    streams.push_back(std::move(*watch));
  }
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    auto first = streams[i]->ReadLine();
    ASSERT_TRUE(first.ok() && first->has_value());
    auto next = streams[i]->ReadLine();
    ASSERT_FALSE(next.ok());
    const auto* t = next.status().Find<TransportError>();
    ASSERT_NE(t, nullptr) << next.status().message();
    EXPECT_TRUE(t->timed_out) << next.status().message();
  }
  EXPECT_FALSE(ctx.Done());
  stop();
}

// Many requests at once on one shared connection, with answers shaped to
// overflow receive buffers: each one completes, the last in flight too.
TEST(TransportTest, EveryConcurrentAnswerCompletes) {
  Script script;
  script.answer_frames = {16384, 16384, 16384, 16380};
  ScriptedServer server(script);
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  std::atomic<int> failed{0};
  for (int run = 0; run < 3; ++run) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 25; ++j) {
          auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
          auto r = (*transport)->Do(ctx, Post());
          cancel();
          if (!r.ok() || r->body.size() != 16384 * 3 + 16380) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(failed, 0);
}

// A server may answer before it has read the whole request and then reset
// the stream without error: the answer is what the request gets.
TEST(TransportTest, AnswerBeforeAResetWithoutErrorIsKept) {
  const std::string status =
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"slow down","reason":"TooManyRequests","code":429})";
  Script script;
  script.early_status = "429";
  script.early_body = status;
  ScriptedServer server(script);
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  HttpRequest req = Post();
  // More than the stream's first flow-control window: the server answers
  // while most of it is unsent.
  req.body = "\"" + std::string(1 << 20, 'b') + "\"";
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto r = (*transport)->Do(ctx, req);
  cancel();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->code, 429);
  EXPECT_EQ(r->body, status);
  EXPECT_TRUE(IsTooManyRequests(ErrorFromResponse(r->code, r->body, r->content_type)));
}

// A server may answer a large request before it has read all of it (an
// early 413 or 429) and reset the stream, or a proxy the connection;
// whatever libcurl makes of that, every answer's status is what its request
// gets (after a connection reset, every request too large to have been sent
// whole before the answer).
TEST(TransportTest, EveryEarlyAnswerToALargeRequestIsSeen) {
  constexpr int kRequests = 10;
  const struct {
    const char* name;
    size_t early_after;
    bool reset_connection;
  } kCases[] = {
      {"answered at the head", 0, false},
      {"answered after 3 MiB of the body", 3 << 20, false},
      {"answered at the head, the connection then reset", 0, true},
  };
  for (const auto& c : kCases) {
    for (const char* status : {"413", "429"}) {
      Script script;
      // Like a server that takes in 1 MiB of a request before it is read.
      script.receive_window = 1 << 20;
      script.early_after = c.early_after;
      script.reset_after_early = c.reset_connection;
      script.early_status = status;
      script.early_body =
          std::string(R"({"kind":"Status","apiVersion":"v1","status":"Failure","code":)") + status +
          "}";
      ScriptedServer server(script);
      auto transport = Transport::New(server.Config());
      ASSERT_TRUE(transport.ok()) << transport.status().message();
      for (size_t size : {size_t{64} << 10, size_t{1} << 20, size_t{4} << 20, size_t{16} << 20}) {
        // A body the windows let through whole may be sent before the
        // answer comes; the reset may then take the answer, and a request
        // the server may have read is not sent again. Only a larger one is
        // sure to be cut short, and so sent again.
        if (c.reset_connection && size <= script.receive_window) continue;
        SCOPED_TRACE(std::string(c.name) + ", " + status + ", a body of " + std::to_string(size) +
                     " bytes");
        HttpRequest req = Post();
        req.body = std::string(size, 'b');
        int lost = 0;
        std::string last;
        for (int i = 0; i < kRequests; ++i) {
          auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
          auto r = (*transport)->Do(ctx, req);
          cancel();
          if (!r.ok() || r->code != std::atoi(status)) {
            ++lost;
            last = r.ok() ? "code " + std::to_string(r->code) : r.status().message();
          }
        }
        EXPECT_EQ(lost, 0) << last;
      }
    }
  }
}

// An error answer's body is taken in up to 1 MiB and one object's up to
// 16 MiB (or the request's own bound); a body one byte longer fails its
// request with an error that says so, and the next request is answered.
TEST(TransportTest, AnswerBodiesAreBounded) {
  const struct {
    const char* name;
    std::string status;
    size_t max_body;  // of the request
    size_t bound;
    std::string error;
  } kCases[] = {
      {"error answer", "500", kMaxObjectBody, kMaxErrorBody, "(HTTP 500) is longer than 1 MiB"},
      {"error answer under a larger request bound", "404", size_t{64} << 20, kMaxErrorBody,
       "(HTTP 404) is longer than 1 MiB"},
      {"one object", "200", kMaxObjectBody, kMaxObjectBody, "(HTTP 200) is longer than 16 MiB"},
      {"the request's bound", "200", size_t{2} << 20, size_t{2} << 20, "is longer than 2 MiB"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.answer_status = c.status;
    script.answer_sized_by_request = true;
    ScriptedServer server(script);
    auto transport = Transport::New(server.Config());
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    for (size_t size : {c.bound + 1, c.bound}) {
      HttpRequest req = Post();
      req.body = std::to_string(size);
      req.max_body = c.max_body;
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      auto r = (*transport)->Do(ctx, req);
      cancel();
      if (size > c.bound) {
        ASSERT_FALSE(r.ok()) << "a body of " << size;
        EXPECT_NE(r.status().message().find(c.error), std::string::npos) << r.status().message();
      } else {
        ASSERT_TRUE(r.ok()) << r.status().message();
        EXPECT_EQ(r->code, std::atoi(c.status.c_str()));
        EXPECT_EQ(r->body.size(), size);
      }
    }
  }
}

// The error answer of a stream (a watch or a list page refused) is read up
// to 1 MiB; one byte more fails the read with an error that says so.
TEST(TransportTest, ErrorAnswersOfStreamsAreBounded) {
  for (size_t size : {kMaxErrorBody + 1, kMaxErrorBody}) {
    SCOPED_TRACE(size);
    Script script = WatchScript(std::string(size, 'e'));
    script.stream_status = "500 Internal Server Error";
    ScriptedServer server(script);
    auto transport = Transport::New(server.Config());
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [ctx, stop] = WithTimeout(Context::Background(), 20s);
    auto stream = (*transport)->Stream(ctx, Watch());
    ASSERT_TRUE(stream.ok()) << stream.status().message();
    auto code = (*stream)->WaitHead();
    ASSERT_TRUE(code.ok() && *code == 500);
    auto body = (*stream)->ReadAll();
    if (size > kMaxErrorBody) {
      ASSERT_FALSE(body.ok());
      EXPECT_NE(body.status().message().find("is longer than 1 MiB"), std::string::npos)
          << body.status().message();
    } else {
      ASSERT_TRUE(body.ok()) << body.status().message();
      EXPECT_EQ(body->size(), size);
    }
    stop();
  }
}

// A watch refused with an error body over the bound fails with the error of
// its code, which says why the body is missing, and quotes none of it.
TEST(TransportTest, AWatchRefusedWithTooLongABodyKeepsItsCode) {
  Script script = WatchScript(std::string(kMaxErrorBody + 1, 'e'));
  script.stream_status = "503 Service Unavailable";
  ScriptedServer server(script);
  auto client = NewClient(server.Config());
  ASSERT_TRUE(client.ok()) << client.status().message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto watch = (*client)->Watch(ctx, {"", "v1", "configmaps"}, "", {});
  cancel();
  ASSERT_FALSE(watch.ok());
  ASSERT_NE(APIStatus(watch.status()), nullptr) << watch.status().message();
  EXPECT_EQ(APIStatus(watch.status())->code, 503);
  EXPECT_NE(watch.status().message().find("is longer than 1 MiB"), std::string::npos)
      << watch.status().message();
  EXPECT_EQ(watch.status().message().find("eeee"), std::string::npos);
}

// A watch opened without waiting tells by callback when its answer has
// come, over either protocol: at once for a head of 200, and for an error
// answer only with its body, which Opened then quotes.
TEST(TransportTest, AWatchStartedTellsWhenItsAnswerCame) {
  const struct {
    const char* name;
    bool h2_streams;
    std::string status;
  } cases[] = {
      {"HTTP/2, 200", true, ""},
      {"HTTP/1.1, 200", false, ""},
      {"HTTP/1.1, 503", false, "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script =
        WatchScript(c.status.empty() ? "{\"type\":\"ADDED\",\"object\":{}}\n"
                                     : R"({"kind":"Status","code":503,"message":"not now"})");
    script.stream_status = c.status;
    script.h2_streams = c.h2_streams;
    ScriptedServer server(script);
    auto client = NewClient(server.Config());
    ASSERT_TRUE(client.ok()) << client.status().message();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto watch = (*client)->StartWatch(ctx, {"", "v1", "configmaps"}, "", {});
    ASSERT_TRUE(watch.ok()) << watch.status().message();
    std::promise<void> came;
    (*watch)->WhenOpened([&] { came.set_value(); });
    ASSERT_EQ(came.get_future().wait_for(20s), std::future_status::ready);
    const Status opened = (*watch)->Opened();
    if (c.status.empty()) {
      ASSERT_TRUE(opened.ok()) << opened.message();
      auto ev = (*watch)->Next();
      ASSERT_TRUE(ev.ok()) << ev.status().message();
      ASSERT_TRUE(ev->has_value());
      EXPECT_EQ((*ev)->type, kWatchAdded);
    } else {
      ASSERT_NE(APIStatus(opened), nullptr) << opened.message();
      EXPECT_EQ(APIStatus(opened)->code, 503);
      EXPECT_NE(opened.message().find("not now"), std::string::npos) << opened.message();
    }
    (*watch)->Stop();
    cancel();
  }
}

// A list page of `n` ConfigMaps of about `size` bytes each, with `gap`
// between the items (a pretty-printing server puts line breaks there).
std::string ListPage(int n, size_t size, const std::string& gap) {
  std::string out = R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{},"items":[)" + gap;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += "," + gap;
    std::string head = R"({"metadata":{"name":"cm-)" + std::to_string(i) + R"("},"data":{"k":")";
    out += head + std::string(size > head.size() + 3 ? size - head.size() - 3 : 0, 'd') + "\"}}";
  }
  return out + gap + "]}\n";
}

// A page read item by item arrives whole however large it is and however
// slowly its reader takes it: the transfer is paused while the reader is
// behind, so what is buffered stays within the pause bound (8 MiB) and the
// piece the reader holds (256 KiB), beside the item being parsed; what the
// stream's buffers take, read bytes included, within the pause bound and
// two pieces; and line breaks between the items change nothing.
TEST(TransportTest, ListPagesOfAnySizeArriveWithinThePauseBound) {
  const struct {
    const char* name;
    int items;
    size_t item_size;
    std::string gap;
    std::chrono::milliseconds reader_sleep;
  } kCases[] = {
      {"64 MiB in one line to a reader that sleeps between items", 64, 1 << 20, "", 20ms},
      {"200 items of 64 KiB, a line break after each", 200, 64 << 10, "\n", 1ms},
  };
  constexpr int64_t kPauseBound = 8 << 20;
  constexpr int64_t kReadPiece = 256 << 10;
  constexpr int64_t kOneWrite = 64 << 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Script script = WatchScript(ListPage(c.items, c.item_size, c.gap));
    script.end_body = true;
    ScriptedServer server(script);
    ClientConfig config = server.Config();
    // Parsing takes about a second per MiB in the sanitizer builds: the
    // page's time bound is no part of this.
    config.timeout = 5min;
    auto client = NewClient(config);
    ASSERT_TRUE(client.ok()) << client.status().message();
    // What is buffered and not yet read, and what the buffers take, sampled
    // while the page arrives.
    std::atomic<int64_t> peak{0};
    std::atomic<int64_t> peak_held{0};
    std::atomic<bool> reading{true};
    auto raise = [](std::atomic<int64_t>& to, int64_t now) {
      int64_t seen = to;
      while (now > seen && !to.compare_exchange_weak(seen, now)) {
      }
    };
    auto sample = [&] {
      raise(peak, UnreadStreamBytes());
      raise(peak_held, HeldStreamBytes());
    };
    std::thread sampler([&] {
      while (reading) {
        sample();
        std::this_thread::sleep_for(1ms);
      }
    });
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5min);
    int got = 0;
    auto listed = (*client)->ListItems(ctx, {"", "v1", "configmaps"}, "", {}, [&](Unstructured& u) {
      sample();
      EXPECT_EQ(u.GetName(), "cm-" + std::to_string(got));
      ++got;
      std::this_thread::sleep_for(c.reader_sleep);
      return Status();
    });
    reading = false;
    sampler.join();
    cancel();
    ASSERT_TRUE(listed.ok()) << listed.status().message();
    EXPECT_EQ(got, c.items);
    EXPECT_LE(peak, kPauseBound + kOneWrite);
    EXPECT_LE(peak_held, kPauseBound + kOneWrite + 2 * kReadPiece);
    std::printf(
        "%s: peak unread %lld bytes (pause bound %lld), buffers %lld, besides a piece of %lld "
        "and one item of %zu\n",
        c.name, static_cast<long long>(peak.load()), static_cast<long long>(kPauseBound),
        static_cast<long long>(peak_held.load()), static_cast<long long>(kReadPiece), c.item_size);
    EXPECT_EQ(UnreadStreamBytes(), 0);
    EXPECT_EQ(HeldStreamBytes(), 0);
  }
}

// A page read item by item that stalls mid-answer ends at the request
// bound, the default one too, while its caller's context has time left.
TEST(TransportTest, AStalledPageEndsAtTheRequestBound) {
  const struct {
    const char* name;
    std::chrono::milliseconds configured;
    std::chrono::milliseconds bound;
  } kCases[] = {
      {"the default bound", 0ms, 32s},
      {"a configured bound", 5s, 5s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(WatchScript(
        R"({"kind":"ConfigMapList","apiVersion":"v1","metadata":{},"items":[{"metadata":{"name":"a"}},)"));
    ClientConfig config = server.Config();
    config.timeout = c.configured;
    auto clock = std::make_shared<platform::testing::FakeClock>();
    auto client = NewClient(config, clock);
    ASSERT_TRUE(client.ok()) << client.status().message();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    std::promise<void> first_item;
    std::optional<Result<std::string>> listed;
    std::thread lister([&, &ctx = ctx] {
      listed = (*client)->ListItems(ctx, {"", "v1", "configmaps"}, "", {}, [&](Unstructured&) {
        first_item.set_value();
        return Status();
      });
    });
    // The page has begun and stalls, its reader waiting for the server.
    bool began = first_item.get_future().wait_for(20s) == std::future_status::ready;
    if (began) platform::testing::Eventually([&] { return clock->pending_timers() != 0; }, 20s);
    if (began) {
      clock->Advance(c.bound - 1ms);
      EXPECT_EQ(clock->pending_timers(), 1u) << "the bound ended the page too soon";
      clock->Advance(1ms);
    } else {
      cancel();
    }
    lister.join();
    ASSERT_TRUE(began);
    EXPECT_FALSE(ctx.Done());
    ASSERT_TRUE(listed.has_value());
    ASSERT_FALSE(listed->ok());
    EXPECT_NE(listed->status().message().find("the page was not complete within " +
                                              std::to_string(c.bound.count()) + " ms"),
              std::string::npos)
        << listed->status().message();
    const auto* t = listed->status().Find<TransportError>();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->timed_out);
    cancel();
  }
}

// The page's bound counts the time spent waiting for the server only: a
// reader whose own work on the items takes longer than the bound, many
// times over, still gets the whole page.
TEST(TransportTest, APageBoundLeavesOutTheReadersOwnWork) {
  Script script = WatchScript(ListPage(3, 300, ""));
  script.end_body = true;
  ScriptedServer server(script);
  ClientConfig config = server.Config();
  config.timeout = 5s;
  auto clock = std::make_shared<platform::testing::FakeClock>();
  auto client = NewClient(config, clock);
  ASSERT_TRUE(client.ok()) << client.status().message();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  int got = 0;
  auto listed = (*client)->ListItems(ctx, {"", "v1", "configmaps"}, "", {}, [&](Unstructured&) {
    ++got;
    clock->Advance(config.timeout);
    return Status();
  });
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(ctx.Done());
  cancel();
}

// An answer that stalls mid-body brings one wake-up request at a time to
// its connection, each with a token of the client's rate limit.
TEST(TransportTest, AStalledAnswerWakesItsConnectionOnceAtATimeWithinTheRateLimit) {
  const struct {
    const char* name;
    bool tokens;
    int wakeups;
  } kCases[] = {
      {"tokens to spare", true, 1},
      {"no token", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.answer_frames = {100, 100};
    // Long enough for several stall checks; a wake-up stays in flight.
    script.first_answer_pause = 3500ms;
    script.unanswered_gets = true;
    ScriptedServer server(script);
    auto limiter = std::make_shared<RateLimiter>(c.tokens ? 100.0 : 0.001, 1);
    if (!c.tokens) {
      ASSERT_TRUE(limiter->TryAccept());
    }
    auto transport = Transport::New(server.Config(), limiter);
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    for (int i = 0; i < 2; ++i) {
      // The second answer comes after the server has read every wake-up
      // sent during the first.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      auto r = (*transport)->Do(ctx, Post());
      cancel();
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->body.size(), 200u);
    }
    EXPECT_EQ(server.h2_gets(), c.wakeups);
  }
}

// The socket of this process bound to local port `port`, or -1.
int SocketOfLocalPort(int port) {
  int found = -1;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (fd > 2 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == port) {
      found = fd;
    }
  }
  closedir(dir);
  return found;
}

// Quiet connections, the shared one of requests and a watch's, are checked
// for life: keep-alive probes after 30 s, 15 s apart, and closed once the
// peer has acknowledged nothing for 45 s.
// Streams go over HTTP/2 where the server takes it, sharing a connection;
// where it refuses, over HTTP/1.1, and the refusal is remembered.
TEST(TransportTest, StreamsTakeHttp2WhereOfferedAndHttp1WhereRefused) {
  struct Case {
    bool h2_streams;
    // What each stream brings first, in order.
    std::vector<std::string> lines;
    int refused;
    int h2_gets;
  };
  const Case cases[] = {
      {false, {"{\"n\":0}", "{\"n\":1}"}, 1, 0},
      {true, {"{\"n\":0}", "{\"n\":1}"}, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h2_streams ? "server takes HTTP/2" : "server refuses HTTP/2");
    Script script;
    script.watch_body = "{\"n\":0}\n{\"n\":1}\n";
    script.h2_streams = c.h2_streams;
    ScriptedServer server(script);
    auto transport = Transport::New(server.Config());
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [ctx, stop] = WithTimeout(Context::Background(), 30s);
    for (int i = 0; i < 3; ++i) {
      auto s = (*transport)->Stream(ctx, Watch());
      ASSERT_TRUE(s.ok()) << s.status().message();
      auto code = (*s)->WaitHead();
      ASSERT_TRUE(code.ok()) << code.status().message();
      EXPECT_EQ(*code, 200);
      for (const std::string& want : c.lines) {
        auto line = (*s)->ReadLine();
        ASSERT_TRUE(line.ok()) << line.status().message();
        ASSERT_TRUE(line->has_value());
        EXPECT_EQ(**line, want);
      }
    }
    EXPECT_EQ(server.refused_h2(), c.refused);
    EXPECT_EQ(server.h2_gets(), c.h2_gets);
    // Over HTTP/2 the three share one connection.
    if (c.h2_streams) {
      EXPECT_EQ(server.PeerPorts().size(), 1u);
    }
    stop();
  }
}

// The TLS settings of the HTTP/2 streams are shared between transports of
// the same roots and key pair only: one that trusts other roots is refused
// by the same server, before and after one that trusts its own.
TEST(TransportTest, Http2StreamsTrustTheirOwnConfigurationsRoots) {
  Script script;
  script.watch_body = "{\"n\":0}\n";
  script.h2_streams = true;
  ScriptedServer server(script);
  ClientConfig other = server.Config();
  other.ca_data = test::controlplane::TestCA("other").root().cert_pem;
  const struct {
    const char* name;
    ClientConfig config;
    bool streams;
  } cases[] = {
      {"own roots", server.Config(), true},
      {"other roots", other, false},
      {"own roots again", server.Config(), true},
  };
  for (const auto& c : cases) {
    auto transport = Transport::New(c.config);
    ASSERT_TRUE(transport.ok()) << c.name << ": " << transport.status().message();
    auto [ctx, stop] = WithTimeout(Context::Background(), 30s);
    auto s = (*transport)->Stream(ctx, Watch());
    Result<int> code = s.ok() ? (*s)->WaitHead() : Result<int>(s.status());
    EXPECT_EQ(code.ok() && *code == 200, c.streams)
        << c.name << ": " << (code.ok() ? std::to_string(*code) : code.status().message());
    stop();
  }
  EXPECT_EQ(server.h2_gets(), 2);
}

// Transport::New refuses a TLS part that does not load, with an error that
// names the part and not its content, by the rule of the HTTP/2 streams'
// context; what it takes, libcurl and the HTTP/2 streams both take.
TEST(TransportTest, ABadTlsPartIsRefusedByName) {
  Script script;
  script.watch_body = "{\"n\":0}\n";
  script.h2_streams = true;
  script.answer_sized_by_request = true;
  ScriptedServer server(script);
  const test::controlplane::TestCA other("other");
  const test::controlplane::KeyPair client = other.Leaf();
  const std::string roots = server.Config().ca_data;
  const std::string bad = "-----BEGIN CERTIFICATE-----\ns3cret\n-----END CERTIFICATE-----\n";
  const struct {
    const char* name;
    std::string ca;
    std::string cert;
    std::string key;
    bool skip_verify;
    std::string want;  // empty: taken, and a watch over HTTP/2 opens
  } cases[] = {
      {"own roots and a key pair", roots + other.root().cert_pem, other.Chain(client),
       client.key_pem, false, ""},
      {"no check, so the bundle is not read", "s3cret", "", "", true, ""},
      {"a garbage bundle", "s3cret", "", "", false, "CA bundle: no PEM certificate found"},
      {"one bad certificate among good ones", roots + bad + other.root().cert_pem, "", "", false,
       "CA bundle: certificate 2 does not parse"},
      {"a bad certificate in the client's chain", roots, client.cert_pem + bad, client.key_pem,
       false, "client certificate: certificate 2 does not parse"},
      {"a key of another certificate", roots, client.cert_pem, other.Leaf().key_pem, false,
       "client key does not match the client certificate"},
      {"a key that does not parse", roots, client.cert_pem, "s3cret", false,
       "client key: no PEM private key found"},
  };
  int h2_gets = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config = server.Config();
    config.ca_data = c.ca;
    config.cert_data = c.cert;
    config.key_data = c.key;
    config.insecure_skip_tls_verify = c.skip_verify;
    auto transport = Transport::New(config);
    if (!c.want.empty()) {
      ASSERT_FALSE(transport.ok());
      EXPECT_EQ(transport.status().message(), c.want);
      continue;
    }
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [ctx, stop] = WithTimeout(Context::Background(), 30s);
    auto s = (*transport)->Stream(ctx, Watch());
    ASSERT_TRUE(s.ok()) << s.status().message();
    auto code = (*s)->WaitHead();
    ASSERT_TRUE(code.ok()) << code.status().message();
    EXPECT_EQ(*code, 200);
    EXPECT_EQ(server.h2_gets(), ++h2_gets);
    HttpRequest req = Post();
    req.body = "2";
    auto r = (*transport)->Do(ctx, req);
    EXPECT_TRUE(r.ok()) << r.status().message();
    stop();
  }
}

// Over HTTP/2 a stream nobody reads stops alone: the server may send it no
// more than the pause bound and one flow-control window, while a stream
// beside it on the same connection brings its whole body; read at last, the
// stalled one brings its body whole and in order.
TEST(TransportTest, AStalledHttp2StreamStopsOnlyItself) {
  constexpr int kLines = 24 << 10;
  Script script = WatchScript(Lines(0, kLines, 1024));
  script.h2_streams = true;
  ScriptedServer server(script);
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx, stop] = WithTimeout(Context::Background(), 60s);
  auto stalled = (*transport)->Stream(ctx, Watch());
  ASSERT_TRUE(stalled.ok()) << stalled.status().message();
  ASSERT_TRUE((*stalled)->WaitHead().ok());
  auto live = (*transport)->Stream(ctx, Watch());
  ASSERT_TRUE(live.ok()) << live.status().message();
  auto read_all = [&](HttpStream& s) {
    for (int i = 0; i < kLines; ++i) {
      auto line = s.ReadLine();
      ASSERT_TRUE(line.ok()) << line.status().message();
      ASSERT_TRUE(line->has_value());
      ASSERT_EQ(LineNumber(**line), i);
    }
  };
  read_all(**live);
  const std::vector<size_t> sent = server.StreamedBytes();
  ASSERT_EQ(sent.size(), 2u);
  // The pause bound (8 MiB unread), one window (1 MiB) and one frame.
  EXPECT_LE(sent[0], size_t{9 << 20} + 16384);
  EXPECT_EQ(sent[1], script.watch_body.size());
  EXPECT_EQ(server.PeerPorts().size(), 1u);
  read_all(**stalled);
  stop();
}

// HTTP/2 streams the server did not process are sent again, on another
// connection, a bounded number of times; one whose head has arrived is not.
// Before the server's first SETTINGS a connection carries one stream, and
// those beyond its limit go on connections of their own: none is refused.
TEST(TransportTest, StreamsTheServerDidNotProcessAreSentAgain) {
  struct Case {
    const char* name;
    uint32_t max_streams;
    int refuse_gets;
    int goaway_connections;
    bool refuse_after_head;
    // Watches started together.
    int streams;
    // What every watch ends with: its lines when empty.
    std::string error;
    // The GETs the server sees (0: any), and the connections left open.
    int gets;
    size_t connections;
  };
  const Case cases[] = {
      {"a first SETTINGS of one stream", 1, 0, 0, false, 4, "", 4, 4},
      {"GOAWAY below every stream, twice", 0, 0, 2, false, 4, "", 0, 0},
      {"REFUSED_STREAM fewer times than the bound", 0, 4, 0, false, 4, "", 8, 0},
      {"REFUSED_STREAM every time", 0, 1000, 0, false, 1,
       "the server refused the stream 5 times before processing it (last: REFUSED_STREAM)", 5, 0},
      {"GOAWAY below the stream every time", 0, 0, 1000, false, 1,
       "the server refused the stream 5 times before processing it (last: GOAWAY with last "
       "stream 0)",
       5, 0},
      {"REFUSED_STREAM after the head", 0, 0, 0, true, 1,
       "the server reset the stream (REFUSED_STREAM)", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = WatchScript("{\"n\":0}\n{\"n\":1}\n");
    script.h2_streams = true;
    script.max_streams = c.max_streams;
    script.refuse_gets = c.refuse_gets;
    script.goaway_connections = c.goaway_connections;
    script.refuse_after_head = c.refuse_after_head;
    ScriptedServer server(script);
    auto transport = Transport::New(server.Config());
    ASSERT_TRUE(transport.ok()) << transport.status().message();
    auto [ctx, stop] = WithTimeout(Context::Background(), 30s);
    std::vector<std::unique_ptr<HttpStream>> watches;
    for (int i = 0; i < c.streams; ++i) {
      auto s = (*transport)->Stream(ctx, Watch());
      ASSERT_TRUE(s.ok()) << s.status().message();
      watches.push_back(std::move(*s));
    }
    for (auto& w : watches) {
      std::string got;
      auto code = w->WaitHead();
      for (int i = 0; code.ok() && *code == 200 && i < 2; ++i) {
        auto line = w->ReadLine();
        if (!line.ok()) {
          got = line.status().message();
          break;
        }
        EXPECT_EQ(line->value_or(""), "{\"n\":" + std::to_string(i) + "}");
      }
      if (!code.ok()) got = code.status().message();
      if (c.error.empty()) {
        EXPECT_TRUE(code.ok() && *code == 200 && got.empty())
            << (code.ok() ? std::to_string(*code) : "") << " " << got;
      } else {
        EXPECT_NE(got.find(c.error), std::string::npos) << got;
      }
    }
    EXPECT_EQ(server.over_limit(), 0);
    if (c.gets > 0) {
      EXPECT_EQ(server.h2_gets(), c.gets);
    }
    if (c.connections > 0) {
      EXPECT_EQ(server.PeerPorts().size(), c.connections);
    }
    stop();
  }
}

// A server that completes the TLS handshake but never sends its SETTINGS
// carries nothing over HTTP/2: after a bounded wait the stream sent on the
// connection fails saying so, and those it held, and every later one, go
// over HTTP/1.1.
TEST(TransportTest, StreamsHeldForSettingsThatNeverComeGoOverHttp1) {
  Script script = WatchScript("{\"n\":0}\n{\"n\":1}\n");
  script.h2_streams = true;
  script.no_settings = true;
  ScriptedServer server(script);
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx, stop] = WithTimeout(Context::Background(), 30s);
  // What each watch ends with: "" for its two lines.
  auto outcome = [](HttpStream& w) -> std::string {
    auto code = w.WaitHead();
    if (!code.ok()) return code.status().message();
    if (*code != 200) return std::to_string(*code);
    for (int i = 0; i < 2; ++i) {
      auto line = w.ReadLine();
      if (!line.ok()) return line.status().message();
      if (line->value_or("") != "{\"n\":" + std::to_string(i) + "}") return line->value_or("end");
    }
    return "";
  };
  std::vector<std::unique_ptr<HttpStream>> watches;
  for (int i = 0; i < 3; ++i) {
    auto s = (*transport)->Stream(ctx, Watch());
    ASSERT_TRUE(s.ok()) << s.status().message();
    watches.push_back(std::move(*s));
  }
  std::vector<std::string> got;
  for (auto& w : watches) got.push_back(outcome(*w));
  auto later = (*transport)->Stream(ctx, Watch());
  ASSERT_TRUE(later.ok()) << later.status().message();
  got.push_back(outcome(**later));
  EXPECT_NE(got[0].find("the server sent no HTTP/2 SETTINGS within 5 s of the TLS handshake"),
            std::string::npos)
      << got[0];
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], "") << i;
  EXPECT_EQ(server.h2_gets(), 0);
  stop();
}

// A watch and a request of one transport: every connection they take sends
// keep-alive probes and bounds how long sent data may go unacknowledged.
void CheckConnectionsForLife(const Script& script) {
  ScriptedServer server(script);
  auto transport = Transport::New(server.Config());
  ASSERT_TRUE(transport.ok()) << transport.status().message();
  auto [ctx, stop] = WithTimeout(Context::Background(), 30s);
  auto watch = (*transport)->Stream(ctx, Watch());
  ASSERT_TRUE(watch.ok()) << watch.status().message();
  auto line = (*watch)->ReadLine();
  ASSERT_TRUE(line.ok() && line->has_value());
  auto r = (*transport)->Do(ctx, Post());
  ASSERT_TRUE(r.ok()) << r.status().message();
  auto ports = server.PeerPorts();
  ASSERT_EQ(ports.size(), 2u);
  for (int port : ports) {
    SCOPED_TRACE(port);
    int fd = SocketOfLocalPort(port);
    ASSERT_GE(fd, 0);
    auto option = [fd](int level, int name) {
      int value = -1;
      socklen_t len = sizeof value;
      getsockopt(fd, level, name, &value, &len);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 15);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 45000);
  }
  stop();
}

TEST(TransportTest, ConnectionsAreCheckedForLife) {
  for (bool h2_streams : {false, true}) {
    SCOPED_TRACE(h2_streams ? "streams over HTTP/2" : "streams over HTTP/1.1");
    Script script = WatchScript(Lines(0, 1, 10));
    script.answer_frames = {2};
    script.h2_streams = h2_streams;
    CheckConnectionsForLife(script);
  }
}

}  // namespace
}  // namespace platform::kube
