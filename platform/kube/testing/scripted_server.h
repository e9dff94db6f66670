#ifndef PLATFORM_KUBE_TESTING_SCRIPTED_SERVER_H_
#define PLATFORM_KUBE_TESTING_SCRIPTED_SERVER_H_

// A scripted TLS server for the transport's tests that speaks just enough
// HTTP/2 and HTTP/1.1 to send answers with the exact framing and timing a
// case needs, and the requests and bodies those cases send.

#include <arpa/inet.h>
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/kube/config.h"
#include "platform/kube/transport.h"
#include "test/controlplane/certs.h"

namespace platform::kube::testing {

using namespace std::chrono_literals;

// HTTP/2 frame types and flags used here.
inline constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6,
                         kGoaway = 7, kWindowUpdate = 8;
inline constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4, kPadded = 8, kPriority = 0x20;

inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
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
inline std::string Big32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (24 - 8 * i));
  return out;
}

// A TCP socket on an ephemeral loopback port, listening when `listening`;
// the port in `port`. -1 when the socket cannot be had.
inline int LoopbackSocket(bool listening, int* port) {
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

inline HttpRequest Post() {
  HttpRequest r;
  r.method = "POST";
  r.path = "/answer";
  r.body = "{}";
  r.content_type = "application/json";
  return r;
}

inline HttpRequest Watch() {
  HttpRequest r;
  r.path = "/watch?watch=true";
  return r;
}

// A server whose watches send `body`.
inline Script WatchScript(std::string body) {
  Script s;
  s.watch_body = std::move(body);
  return s;
}

// `n` lines of about `size` bytes each, numbered from `first`.
inline std::string Lines(int first, int n, size_t size) {
  std::string out;
  for (int i = first; i < first + n; ++i) {
    std::string head = "{\"n\":" + std::to_string(i) + ",\"pad\":\"";
    out += head + std::string(size > head.size() + 3 ? size - head.size() - 3 : 0, 'p') + "\"}\n";
  }
  return out;
}

// The number of a line made by Lines.
inline int LineNumber(const std::string& line) {
  return std::atoi(line.c_str() + std::strlen("{\"n\":"));
}

}  // namespace platform::kube::testing

#endif  // PLATFORM_KUBE_TESTING_SCRIPTED_SERVER_H_
