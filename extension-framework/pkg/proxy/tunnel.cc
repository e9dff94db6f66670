#include "extension-framework/pkg/proxy/tunnel.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/kube/base64.h"
#include "platform/strings/strings.h"
#include "platform/tls/client_context.h"
#include "platform/tls/pem.h"
#include "platform/tls/policy.h"
#include "platform/tls/verify.h"

namespace extension_framework::pkg::proxy {

// DialTCP whose failures name the peer by `role` ("proxy "), as an
// operator reads them.
platform::Result<std::unique_ptr<Conn>> DialTCP(const std::string& host_port,
                                                std::chrono::milliseconds timeout,
                                                const std::string& role);

namespace {

using platform::Result;
using platform::Status;

// The text of the last socket error; a lapsed socket time-out reads as
// "i/o timeout".
std::string SocketError(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return "i/o timeout";
  return std::strerror(err);
}

// Bounds each blocking read and write on `fd` by `d` (zero: no bound).
void SetSocketTimeout(int fd, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  // A positive bound below a microsecond's resolution must not mean "none".
  if (d.count() > 0 && tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void MakeNonBlocking(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

class TCPConn : public Conn {
 public:
  explicit TCPConn(int fd) : fd_(fd) {}
  ~TCPConn() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0) return Status::Error("read: " + SocketError(errno));
    return static_cast<size_t>(got);
  }
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return Status::Error("write: " + SocketError(errno));
      data.remove_prefix(static_cast<size_t>(w));
    }
    return Status();
  }
  void SetTimeout(std::chrono::milliseconds d) override { SetSocketTimeout(fd_, d); }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Fd() const override { return fd_; }
  void SetNonBlocking() override { MakeNonBlocking(fd_); }
  Result<Progress> TryRead(char* buf, size_t n) override {
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return Progress{static_cast<size_t>(got), false, 0};
    if (got == 0) return Progress{0, true, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      return Progress{0, false, POLLIN};
    return Status::Error("read: " + SocketError(errno));
  }
  Result<Progress> TryWrite(std::string_view data) override {
    ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (w >= 0) return Progress{static_cast<size_t>(w), false, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return Progress{0, false, POLLOUT};
    }
    return Status::Error("write: " + SocketError(errno));
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string SSLError() {
  char buf[256];
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "i/o timeout";
  if (e == 0) return "handshake failed";
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

class TLSConn : public Conn {
 public:
  TLSConn(SSL_CTX* ctx, SSL* ssl, int fd) : ctx_(ctx), ssl_(ssl), fd_(fd) {}
  ~TLSConn() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    int got = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
    if (got > 0) return static_cast<size_t>(got);
    if (SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN) return size_t{0};
    return Status::Error("read: " + SSLError());
  }
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      int w = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (w <= 0) return Status::Error("write: " + SSLError());
      data.remove_prefix(static_cast<size_t>(w));
    }
    return Status();
  }
  void SetTimeout(std::chrono::milliseconds d) override { SetSocketTimeout(fd_, d); }
  int Fd() const override { return fd_; }
  void SetNonBlocking() override {
    MakeNonBlocking(fd_);
    // A retried write may come from a moved buffer and may end in part; a
    // read that meets a record of no data returns instead of waiting.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_clear_mode(ssl_, SSL_MODE_AUTO_RETRY);
  }
  Result<Progress> TryRead(char* buf, size_t n) override {
    ERR_clear_error();
    int got = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
    if (got > 0) return Progress{static_cast<size_t>(got), false, 0};
    return Want(got, "read: ");
  }
  Result<Progress> TryWrite(std::string_view data) override {
    ERR_clear_error();
    int w = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (w > 0) return Progress{static_cast<size_t>(w), false, 0};
    return Want(w, "write: ");
  }
  bool Buffered() const override { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
  void Close() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    fd_ = -1;
  }

 private:
  Result<Progress> Want(int rc, const char* what) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ:
        return Progress{0, false, POLLIN};
      case SSL_ERROR_WANT_WRITE:
        return Progress{0, false, POLLOUT};
      case SSL_ERROR_ZERO_RETURN:
        return Progress{0, true, 0};
      case SSL_ERROR_SYSCALL:
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          return Progress{0, false, POLLIN};
        }
        if (ERR_peek_error() == 0) return Progress{0, true, 0};
        [[fallthrough]];
      default:
        return Status::Error(what + SSLError());
    }
  }

  SSL_CTX* ctx_;
  SSL* ssl_;
  int fd_;
};

// The client context of `tls`: its roots (the system's when none) and its
// key pair, each of which must load.
Result<platform::tls::SslCtxPtr> TunnelContext(const TLSConfig& tls) {
  platform::tls::ClientTlsOptions options;
  std::vector<platform::tls::X509Ptr> roots;
  for (const std::shared_ptr<X509>& c : tls.root_cas) {
    if (c == nullptr || X509_up_ref(c.get()) != 1) {
      return Status::Error("TLS root CA bundle: a certificate is missing");
    }
    roots.emplace_back(c.get());
  }
  options.ca_pem = platform::tls::EncodeCertificates(roots);
  if (!roots.empty() && options.ca_pem.empty()) {
    return Status::Error("TLS root CA bundle: the certificates do not encode");
  }
  options.cert_pem = tls.client_cert_pem;
  options.key_pem = tls.client_key_pem;
  return platform::tls::NewClientContext(options);
}

// TLS to the proxy, checked against the settings' roots (the system's when
// none) and the proxy's name by the process's server checks. A part of the
// settings that does not load fails the dial before it connects.
Result<std::unique_ptr<Conn>> DialTLS(const std::string& addr, const TLSConfig& tls,
                                      std::chrono::milliseconds timeout) {
  if (Status st = platform::tls::ApplyProcessPolicy(); !st.ok()) return st;
  auto context = TunnelContext(tls);
  if (!context.ok()) return Status::Wrap("TLS settings of proxy " + addr + ": ", context.status());
  auto tcp = DialTCP(addr, timeout, "proxy ");
  if (!tcp.ok()) return tcp.status();
  SSL_CTX* ctx = context->release();
  URL u;
  u.host = addr;
  const std::string name = tls.server_name.empty() ? u.Hostname() : tls.server_name;
  auto* plain = static_cast<TCPConn*>(tcp->get());
  const int fd = plain->release();
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  auto conn = std::make_unique<TLSConn>(ctx, ssl, fd);
  // The name, key and signature rules of the control plane's connection:
  // the proxy's credentials travel on this one.
  if (Status st = platform::tls::SetServerChecks(ssl, name); !st.ok()) {
    return Status::Error(std::string(st.message()) + " (\"" + addr + "\")");
  }
  // A server name is sent without trailing dots: servers refuse a hello
  // whose name has one.
  std::string sni = name;
  while (!sni.empty() && sni.back() == '.') sni.pop_back();
  SSL_set_tlsext_host_name(ssl, sni.c_str());
  SetSocketTimeout(fd, timeout);
  errno = 0;
  if (SSL_connect(ssl) != 1) {
    const long verify = SSL_get_verify_result(ssl);
    std::string err = SSLError();
    if (verify != X509_V_OK)
      err += std::string(" (x509: ") + X509_verify_cert_error_string(verify) + ")";
    return Status::Error("TLS handshake with proxy " + addr + ": " + err);
  }
  if (std::string key = platform::tls::DisallowedChainKey(SSL_get0_verified_chain(ssl));
      !key.empty()) {
    return Status::Error("TLS handshake with proxy " + addr + ": " + key);
  }
  return std::unique_ptr<Conn>(std::move(conn));
}
}  // namespace

// Connects `fd` to `addr`, giving up after `timeout` (zero: no bound).
bool ConnectWithin(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return connect(fd, addr, len) == 0;
  const int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool ok = connect(fd, addr, len) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready == 0) {
      errno = ETIMEDOUT;
    } else if (ready > 0) {
      int err = 0;
      socklen_t elen = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
      ok = err == 0;
      errno = err;
    }
  }
  const int saved = errno;
  fcntl(fd, F_SETFL, flags);
  errno = saved;
  return ok;
}

Result<std::unique_ptr<Conn>> DialTCP(const std::string& host_port,
                                      std::chrono::milliseconds timeout) {
  return DialTCP(host_port, timeout, "");
}

Result<std::unique_ptr<Conn>> DialTCP(const std::string& host_port,
                                      std::chrono::milliseconds timeout, const std::string& role) {
  URL u;
  u.host = host_port;
  const std::string host = u.Hostname();
  const std::string port = u.Port();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    if (!role.empty()) {
      return Status::Error("resolving " + role + "name " + host + ": " + gai_strerror(rc));
    }
    return Status::Error("dial tcp " + host_port + ": lookup " + host + ": " + gai_strerror(rc));
  }
  std::string err = "no address";
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) continue;
    if (ConnectWithin(fd, a->ai_addr, a->ai_addrlen, timeout)) {
      freeaddrinfo(res);
      return std::unique_ptr<Conn>(std::make_unique<TCPConn>(fd));
    }
    err = SocketError(errno);
    ::close(fd);
  }
  freeaddrinfo(res);
  if (!role.empty()) return Status::Error("connecting to " + role + host_port + ": " + err);
  return Status::Error("dial tcp " + host_port + ": connect: " + err);
}

namespace {

// The one bound a tunnel's whole handshake shares: each step gets what is
// left of it.
class HandshakeClock {
 public:
  explicit HandshakeClock(std::chrono::milliseconds bound)
      : deadline_(std::chrono::steady_clock::now() + bound) {}

  // What is left of the bound, at least a millisecond: zero would mean no
  // bound at all.
  std::chrono::milliseconds Left() const {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return std::max(d, std::chrono::milliseconds(1));
  }

  // Whether the bound has passed.
  bool Passed() const { return std::chrono::steady_clock::now() >= deadline_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

// The connection to the proxy at `addr`: TLS when the proxy speaks it or a
// client certificate of `tls` goes to it, plain TCP otherwise.
Result<std::unique_ptr<Conn>> DialProxy(const std::string& addr, bool proxy_tls,
                                        const std::optional<TLSConfig>& tls,
                                        std::chrono::milliseconds timeout) {
  if (proxy_tls || (tls && tls->HasClientCert())) {
    return DialTLS(addr, tls ? *tls : TLSConfig{}, timeout);
  }
  return DialTCP(addr, timeout, "proxy ");
}

// The CONNECT request for `target`, with the proxy credentials of `auth`
// when set.
std::string ConnectRequest(const std::string& target, const std::optional<BasicAuth>& auth) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (auth) {
    req += "Proxy-Authorization: Basic " +
           platform::kube::Base64Encode(auth->username + ":" + auth->password) + "\r\n";
  }
  req += "\r\n";
  return req;
}

// Sends the CONNECT request for `target` on `c` to the proxy at
// `proxy_addr`, within what is left of `clock`.
Status SendConnect(Conn& c, const std::string& target, const std::optional<BasicAuth>& auth,
                   const std::string& proxy_addr, const HandshakeClock& clock, std::string* cause) {
  // The target goes into the request line and Host header as given; refuse
  // anything that could end the line early.
  if (target.find_first_of("\r\n ") != std::string::npos) {
    return Status::Error("failed to write request: invalid target address");
  }
  const std::string req = ConnectRequest(target, auth);
  c.SetTimeout(clock.Left());
  if (Status st = c.Write(req); !st.ok()) {
    *cause = "sending CONNECT to proxy " + proxy_addr + ": " + std::string(st.message());
    return Status::Wrap("failed to write request: ", st);
  }
  return Status();
}

// The head of the answer of the proxy at `proxy_addr` on `c`, up to 4096
// bytes, within what is left of `clock`. It is read one byte at a time so
// that no tunnelled byte is consumed past it.
Result<std::string> ReadAnswerHead(Conn& c, const std::string& proxy_addr,
                                   const HandshakeClock& clock, std::string* cause) {
  const std::string reading = "reading the answer of proxy " + proxy_addr + ": ";
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    char ch;
    if (clock.Passed()) {
      *cause = reading + "i/o timeout";
      return Status::Error("read: i/o timeout");
    }
    c.SetTimeout(clock.Left());
    auto n = c.Read(&ch, 1);
    if (!n.ok()) {
      *cause = reading + std::string(n.status().message());
      return n.status();
    }
    if (*n == 0) {
      *cause = reading + "the proxy closed the connection";
      return Status::Error("unexpected EOF");
    }
    head += ch;
    if (head.size() > 4096) {
      *cause = reading + "header too long";
      return Status::Error("malformed HTTP response: header too long");
    }
  }
  return head;
}

// The three characters after the first space of `status_line` ("HTTP/1.1
// 200 Connection established"); empty when it has no space.
std::string StatusCode(const std::string& status_line) {
  const size_t sp = status_line.find(' ');
  return sp == std::string::npos ? "" : status_line.substr(sp + 1, 3);
}

// The body after `head` on `c`, as far as its Content-Length says and at
// most 4096 bytes, so that a refusal can show what the proxy said.
std::string ReadShortBody(Conn& c, const std::string& head) {
  std::string body;
  std::string lower = platform::strings::Lower(head);
  size_t cl = lower.find("\r\ncontent-length:");
  if (cl == std::string::npos) return body;
  long len = std::strtol(head.c_str() + cl + 17, nullptr, 10);
  len = std::clamp(len, 0L, 4096L);
  while (static_cast<long>(body.size()) < len) {
    char buf[512];
    auto n = c.Read(buf, std::min<size_t>(sizeof buf, len - body.size()));
    if (!n.ok() || *n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

// The error of a proxy that answered `head` (whose first line is
// `status_line`) and `body` instead of opening the tunnel; `cause` gets the
// status line only, cleaned, for an operator.
Status Refusal(const std::string& head, const std::string& status_line, const std::string& body,
               std::string* cause) {
  const size_t sp = status_line.find(' ');
  // The status line only: the proxy's page may be long, and it is the
  // proxy's own words.
  std::string shown = status_line.substr(0, 200);
  for (char& ch : shown) {
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f) ch = '?';
  }
  *cause = "proxy refused the tunnel: " +
           (sp == std::string::npos ? shown : shown.substr(std::min(sp + 1, shown.size())));
  if (sp == std::string::npos) {
    return Status::Error("failed to do connect handshake, status code: " + status_line);
  }
  return Status::Error("failed to do connect handshake, response: " +
                       platform::strings::Quote(head + body));
}

}  // namespace
HTTPTunnel::HTTPTunnel(const URL& proxy_url, std::optional<BasicAuth> auth, const TLSConfig* tls,
                       std::string no_proxy, std::chrono::milliseconds connect_timeout)
    : auth_(std::move(auth)),
      no_proxy_(std::move(no_proxy)),
      connect_timeout_(connect_timeout),
      log_(platform::log_::StderrOutput(), platform::log_::Level::kInfo,
           platform::log_::Format::kText) {
  log_ = log_.WithField("component", "HTTPTunnel");
  if (tls != nullptr) tls_config_ = *tls;
  proxy_addr_ = ProxyAddress(proxy_url);
  const bool defaulted = proxy_addr_ != proxy_url.host;
  const std::string scheme = platform::strings::Lower(proxy_url.scheme);
  if (scheme == "https") {
    is_proxy_tls_enabled_ = true;
    log_.Info("proxy is TLS enabled");
    if (defaulted) log_.Info("adding default port 443 to proxy url as its scheme is https");
  } else if (defaulted) {
    log_.Info("adding default port of 8080 to proxy url as its scheme is http");
  }
}

Result<std::unique_ptr<Conn>> HTTPTunnel::Dial(const std::string& target) {
  return Dial(target, nullptr);
}

Result<std::unique_ptr<Conn>> HTTPTunnel::Dial(const std::string& target, std::string* cause) {
  std::string ignored;
  if (cause == nullptr) cause = &ignored;
  if (!no_proxy_.empty() && BypassProxy(target, no_proxy_)) {
    log_.Infof("no_proxy list matches %s, skip using proxy", target.c_str());
    auto direct = DialTCP(target, connect_timeout_);
    if (!direct.ok()) *cause = std::string(direct.status().message());
    return direct;
  }
  // The whole handshake shares one bound; each step gets what is left.
  const HandshakeClock clock(connect_timeout_);
  auto conn = DialProxy(proxy_addr_, is_proxy_tls_enabled_, tls_config_, clock.Left());
  if (!conn.ok()) {
    *cause = std::string(conn.status().message());
    return Status::Wrap("failed dialing to proxy: ", conn.status());
  }
  std::unique_ptr<Conn> c = std::move(conn).value();
  if (Status st = SendConnect(*c, target, auth_, proxy_addr_, clock, cause); !st.ok()) {
    c->Close();
    return st;
  }
  auto head = ReadAnswerHead(*c, proxy_addr_, clock, cause);
  if (!head.ok()) {
    c->Close();
    return head.status();
  }
  const std::string status_line = head->substr(0, head->find("\r\n"));
  if (StatusCode(status_line) == "200") {
    c->SetTimeout(std::chrono::milliseconds(0));
    return c;
  }
  const std::string body = ReadShortBody(*c, *head);
  c->Close();
  return Refusal(*head, status_line, body, cause);
}

HTTPTunnel NewHTTPTunnel(const ProxyConnConfig& settings,
                         std::chrono::milliseconds connect_timeout) {
  std::optional<BasicAuth> auth;
  if (!settings.basic_auth_username.empty() && !settings.basic_auth_password.empty()) {
    auth = BasicAuth{settings.basic_auth_username, settings.basic_auth_password};
  }
  const TLSConfig* tls =
      !settings.tls.root_cas.empty() || settings.tls.HasClientCert() ? &settings.tls : nullptr;
  return HTTPTunnel(settings.url.value_or(URL{}), std::move(auth), tls, settings.no_proxy,
                    connect_timeout);
}

}  // namespace extension_framework::pkg::proxy
