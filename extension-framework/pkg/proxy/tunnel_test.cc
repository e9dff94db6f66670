#include "extension-framework/pkg/proxy/tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "extension-framework/pkg/pelagon/testing/chain_cases.h"
#include "extension-framework/pkg/pelagon/testing/net.h"
#include "platform/context/testing/eventually.h"
#include "platform/tls/pem.h"
#include "test/controlplane/certs.h"

namespace extension_framework::pkg::proxy {
namespace {

// A socket listening on a free loopback port; the port goes to `port`.
int ListenOnLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A one-connection proxy on loopback: records the request head and answers
// with `reply`; after a 200 it echoes what it receives.
class FakeProxy {
 public:
  explicit FakeProxy(std::string reply) : reply_(std::move(reply)) {
    fd_ = ListenOnLoopback(1, &port_);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && read(c, &ch, 1) == 1) head += ch;
      {
        std::lock_guard<std::mutex> l(mu_);
        head_ = head;
      }
      send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      char buf[256];
      ssize_t n;
      while (reply_.rfind("HTTP/1.1 200", 0) == 0 && (n = read(c, buf, sizeof buf)) > 0) {
        send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      close(c);
    });
  }
  ~FakeProxy() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string head() {
    std::lock_guard<std::mutex> l(mu_);
    return head_;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string head_;
};

TEST(TunnelTest, DefaultPorts) {
  EXPECT_EQ(HTTPTunnel(*ParseURL("https://proxy.example"), {}, nullptr, "").ProxyAddr(),
            "proxy.example:443");
  EXPECT_TRUE(HTTPTunnel(*ParseURL("HTTPS://proxy.example"), {}, nullptr, "").IsProxyTlsEnabled());
  EXPECT_EQ(HTTPTunnel(*ParseURL("http://proxy.example"), {}, nullptr, "").ProxyAddr(),
            "proxy.example:8080");
  EXPECT_EQ(HTTPTunnel(*ParseURL("http://proxy.example:3128"), {}, nullptr, "").ProxyAddr(),
            "proxy.example:3128");
  // An IPv6 literal's colons are not a port.
  EXPECT_EQ(HTTPTunnel(*ParseURL("http://[fd00::1]"), {}, nullptr, "").ProxyAddr(),
            "[fd00::1]:8080");
  EXPECT_EQ(HTTPTunnel(*ParseURL("http://[fd00::1]:3128"), {}, nullptr, "").ProxyAddr(),
            "[fd00::1]:3128");
}

TEST(TunnelTest, ConnectWithCredentialsThenBytesFlow) {
  FakeProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n");
  ProxyConnConfig settings;
  settings.url = *ParseURL("http://127.0.0.1:" + std::to_string(proxy.port()));
  settings.basic_auth_username = "user";
  settings.basic_auth_password = "pass";
  auto conn = NewHTTPTunnel(settings).Dial("cp.example:443");
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  EXPECT_EQ(proxy.head(),
            "CONNECT cp.example:443 HTTP/1.1\r\nHost: cp.example:443\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  ASSERT_TRUE((*conn)->Write("ping").ok());
  char buf[4];
  size_t got = 0;
  while (got < 4) {
    auto n = (*conn)->Read(buf + got, 4 - got);
    ASSERT_TRUE(n.ok());
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST(TunnelTest, RefusedHandshakeShowsTheResponse) {
  FakeProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 6\r\n\r\ndenied");
  HTTPTunnel t(*ParseURL("http://127.0.0.1:" + std::to_string(proxy.port())), {}, nullptr, "");
  auto conn = t.Dial("cp.example:443");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(),
            "failed to do connect handshake, response: \"HTTP/1.1 407 Proxy Authentication "
            "Required\\r\\nContent-Length: 6\\r\\n\\r\\ndenied\"");
}

// What an operator reads of a failed tunnel: the proxy's address and what
// went wrong with it, the proxy's status line and never its page.
TEST(TunnelTest, TheCauseNamesTheProxyAndItsAnswer) {
  struct Case {
    const char* reply;  // nullptr: nobody listens
    std::string want;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 6\r\n\r\ndenied",
       "proxy refused the tunnel: 407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "proxy refused the tunnel: 403 Forbidden"},
      {"garbage\r\n\r\n", "proxy refused the tunnel: garbage"},
      {nullptr, "connecting to proxy 127.0.0.1:1: Connection refused"},
  };
  for (const Case& c : cases) {
    std::optional<FakeProxy> proxy;
    int port = 1;
    if (c.reply != nullptr) port = proxy.emplace(c.reply).port();
    HTTPTunnel t(*ParseURL("http://u:pw@127.0.0.1:" + std::to_string(port)), BasicAuth{"u", "pw"},
                 nullptr, "");
    std::string cause;
    auto conn = t.Dial("cp.example:443", &cause);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(cause, c.want);
  }
}

TEST(TunnelTest, NoProxyGoesDirect) {
  FakeProxy target("HTTP/1.1 200 OK\r\n\r\n");  // plays the target here
  HTTPTunnel t(*ParseURL("http://127.0.0.1:1"), {}, nullptr, "127.0.0.1");
  auto conn = t.Dial("127.0.0.1:" + std::to_string(target.port()));
  EXPECT_TRUE(conn.ok()) << conn.status().message();
  ASSERT_TRUE((*conn)->Write("GET / HTTP/1.1\r\n\r\n").ok());
  EXPECT_TRUE(platform::testing::Eventually([&] { return !target.head().empty(); }))
      << "the target got no request";
  EXPECT_EQ(target.head(), "GET / HTTP/1.1\r\n\r\n");
}

TEST(TunnelTest, ProxyDownAndBadTargets) {
  HTTPTunnel t(*ParseURL("http://127.0.0.1:1"), {}, nullptr, "");
  EXPECT_EQ(t.Dial("cp.example:443").status().message().rfind("failed dialing to proxy: ", 0), 0u);
  FakeProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
  HTTPTunnel p(*ParseURL("http://127.0.0.1:" + std::to_string(proxy.port())), {}, nullptr, "");
  EXPECT_EQ(p.Dial("cp.example:443\r\nX-Evil: 1").status().message(),
            "failed to write request: invalid target address");
}

// A proxy that takes connections (the kernel completes them) and never says
// a word: neither a TLS handshake nor an answer to CONNECT.
class SilentProxy {
 public:
  SilentProxy() { fd_ = ListenOnLoopback(8, &port_); }
  ~SilentProxy() { Drop(); }
  // Resets the queued connections, which ends a dial that has no bound.
  void Drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(TunnelTest, SilentProxyEndsAtTheConnectTimeout) {
  struct Case {
    const char* name;
    const char* scheme;
    std::string want;
  } cases[] = {
      {"no answer to CONNECT", "http", "read: i/o timeout"},
      {"no TLS handshake", "https", "failed dialing to proxy: TLS handshake with proxy "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilentProxy proxy;
    HTTPTunnel t(*ParseURL(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(proxy.port())),
                 {}, nullptr, "", std::chrono::milliseconds(300));
    std::atomic<bool> done{false};
    platform::Status got;
    std::thread dial([&] {
      got = t.Dial("cp.example:443").status();
      done = true;
    });
    const bool bounded =
        platform::testing::Eventually([&] { return done.load(); }, std::chrono::seconds(10));
    if (!bounded) proxy.Drop();
    dial.join();
    ASSERT_TRUE(bounded) << "the dial outlived its time-out";
    EXPECT_EQ(got.message().rfind(c.want, 0), 0u) << got.message();
    EXPECT_TRUE(got.message().ends_with("i/o timeout")) << got.message();
  }
  EXPECT_EQ(kDefaultTunnelConnectTimeout, std::chrono::seconds(10));
}

// A part of the TLS settings that does not load fails the dial with an error
// naming it, before the proxy sees a connection; it used to be left out and
// the handshake went ahead without it.
TEST(TunnelTest, ABadTlsPartFailsTheDialByName) {
  const test::controlplane::TestCA ca("proxy");
  const test::controlplane::KeyPair client = ca.Leaf();
  const std::string bad_block = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const struct {
    const char* name;
    std::string cert;
    std::string key;
    std::string want;
  } kCases[] = {
      {"a bad certificate in the client's chain",
       client.cert_pem + bad_block + ca.intermediate().cert_pem, client.key_pem,
       "client certificate: certificate 2 does not parse"},
      {"a key of another certificate", ca.Chain(client), ca.Leaf().key_pem,
       "client key does not match the client certificate"},
      {"a certificate without its key", ca.Chain(client), "",
       "client certificate given without a client key"},
      {"a key that does not parse", ca.Chain(client), "not a key",
       "client key: no PEM private key found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n");
    const std::string addr = "127.0.0.1:" + std::to_string(proxy.port());
    TLSConfig tls;
    for (platform::tls::X509Ptr& root : platform::tls::ParseCertificates(ca.root().cert_pem)) {
      tls.root_cas.emplace_back(root.release(), X509_free);
    }
    tls.client_cert_pem = c.cert;
    tls.client_key_pem = c.key;
    HTTPTunnel tunnel(*ParseURL("https://" + addr), {}, &tls, "", std::chrono::seconds(5));
    auto conn = tunnel.Dial("cp.example:443");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.status().message(),
              "failed dialing to proxy: TLS settings of proxy " + addr + ": " + c.want);
    EXPECT_EQ(conn.status().message().find("not a key"), std::string::npos);
    EXPECT_TRUE(proxy.head().empty()) << "the proxy was sent a hello";
  }
}

// The TLS connection to an HTTPS proxy checks the proxy's chain as the
// control plane's connection does: the same table, served by a TLS server
// that presents each chain. A refused chain fails the dial before a byte of
// the request (and so of the credentials) is sent.
TEST(TunnelTest, TheProxysChainIsCheckedAsTheControlPlanesIs) {
  using pelagon::testing::OverProxy;
  // The server closes after the handshake; the request written after an
  // accepted one must fail, not end the test.
  signal(SIGPIPE, SIG_IGN);
  const test::controlplane::TestCA ca("cp"), proxy("proxy"), other("other");
  int run = 0;
  for (const pelagon::testing::ChainCase& c : pelagon::testing::ChainCases(ca, proxy, other)) {
    if (c.over_proxy == OverProxy::kNotApplicable) continue;
    URL host_only;
    host_only.host = c.server_name;
    // An empty name falls back to the proxy's address; the server checks
    // refuse an empty one themselves (platform/tls).
    if (host_only.Hostname().empty()) continue;
    SCOPED_TRACE(c.name);
    ++run;
    // The server presents what it is given, whatever the policy says.
    pelagon::testing::BareTlsServer server(c.leaf.key_pem, c.chain, [&c](SSL_CTX* ctx) {
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_clear_extra_chain_certs(ctx);
      std::vector<platform::tls::X509Ptr> certs = platform::tls::ParseCertificates(c.chain);
      SSL_CTX_use_certificate(ctx, certs.front().get());
      for (size_t i = 1; i < certs.size(); ++i) {
        SSL_CTX_add_extra_chain_cert(ctx, X509_dup(certs[i].get()));
      }
      BIO* kb = BIO_new_mem_buf(c.leaf.key_pem.data(), static_cast<int>(c.leaf.key_pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      BIO_free(kb);
      SSL_CTX_use_PrivateKey(ctx, key);
      EVP_PKEY_free(key);
      // As servers do, a hello whose name ends in a dot is refused.
      SSL_CTX_set_tlsext_servername_callback(
          ctx, +[](SSL* ssl, int*, void*) {
            const char* sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            const std::string_view name = sent != nullptr ? sent : "";
            return !name.empty() && name.back() == '.' ? SSL_TLSEXT_ERR_ALERT_FATAL
                                                       : SSL_TLSEXT_ERR_OK;
          });
    });
    TLSConfig tls;
    for (platform::tls::X509Ptr& root : platform::tls::ParseCertificates(ca.root().cert_pem)) {
      tls.root_cas.emplace_back(root.release(), X509_free);
    }
    tls.server_name = host_only.Hostname();
    HTTPTunnel tunnel(*ParseURL("https://127.0.0.1:" + std::to_string(server.port())), {}, &tls, "",
                      std::chrono::seconds(5));
    auto conn = tunnel.Dial("target.example:443");
    // The server only handshakes, so even an accepted chain ends in a
    // failure: after the handshake, reading the proxy's answer.
    ASSERT_FALSE(conn.ok());
    const std::string msg(conn.status().message());
    const bool refused = msg.rfind("failed dialing to proxy: ", 0) == 0;
    if (c.want.empty()) {
      EXPECT_FALSE(refused) << msg;
      continue;
    }
    EXPECT_TRUE(refused) << msg;
    if (c.over_proxy != OverProxy::kSame) continue;
    // The peer check's cause, without its message and the name it adds.
    std::string cause = c.want.substr(c.want.find("x509: "));
    cause = cause.substr(0, cause.find(" ("));
    EXPECT_NE(msg.find(cause), std::string::npos) << msg << " lacks " << cause;
  }
  EXPECT_EQ(run, 27) << "rows run over the proxy";
}

}  // namespace
}  // namespace extension_framework::pkg::proxy
