#ifndef EXTENSION_FRAMEWORK_PKG_PROXY_TUNNEL_H_
#define EXTENSION_FRAMEWORK_PKG_PROXY_TUNNEL_H_

// A dialer that opens an HTTP CONNECT tunnel through the proxy of the proxy
// settings, for callers that need a raw connection through it.

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extension-framework/pkg/proxy/proxy.h"
#include "platform/context/context.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"

namespace extension_framework::pkg::proxy {

// A byte stream to a peer. Closed when destroyed.
class Conn {
 public:
  virtual ~Conn() = default;
  // Up to `n` bytes; 0 at the end of the stream.
  virtual platform::Result<size_t> Read(char* buf, size_t n) = 0;
  // All of `data`.
  virtual platform::Status Write(std::string_view data) = 0;
  // Bounds each later Read and Write by `d` (zero: no bound); one that runs
  // out fails with "i/o timeout".
  virtual void SetTimeout(std::chrono::milliseconds d) = 0;
  // Releases the connection (and its TLS state); later calls fail. Calling
  // it again does nothing.
  virtual void Close() = 0;

  // What one non-blocking read or write did: the bytes it moved, whether the
  // stream ended, or the readiness (POLLIN, POLLOUT) to wait for on Fd()
  // before trying again.
  struct Progress {
    size_t bytes = 0;
    bool eof = false;
    short wait = 0;
  };
  // The socket, for poll; -1 once closed.
  virtual int Fd() const = 0;
  // Puts the socket into non-blocking mode, for TryRead and TryWrite only.
  virtual void SetNonBlocking() = 0;
  // Reads what is there without waiting.
  virtual platform::Result<Progress> TryRead(char* buf, size_t n) = 0;
  // Writes what fits without waiting; a TLS connection needs the same bytes
  // again after a wait.
  virtual platform::Result<Progress> TryWrite(std::string_view data) = 0;
  // Whether bytes already received wait to be read without the socket
  // becoming readable (a TLS record read in part).
  virtual bool Buffered() const { return false; }
};

struct BasicAuth {
  std::string username;
  std::string password;
};

// The default bound of a tunnel's dial: the control plane's connect time-out.
inline constexpr std::chrono::milliseconds kDefaultTunnelConnectTimeout{10000};

class HTTPTunnel {
 public:
  // Through the proxy at `proxy_url`; `tls` for the connection to the proxy
  // (nullptr: defaults), `no_proxy` as in the usual variables.
  // `connect_timeout` bounds each Dial: connecting, the TLS handshake with
  // the proxy, the request and the proxy's response.
  HTTPTunnel(const URL& proxy_url, std::optional<BasicAuth> auth, const TLSConfig* tls,
             std::string no_proxy,
             std::chrono::milliseconds connect_timeout = kDefaultTunnelConnectTimeout);
  // A connection to `target` (host:port): tunnelled, or direct when the
  // no-proxy list matches it. The connection has no time bound once made.
  platform::Result<std::unique_ptr<Conn>> Dial(const std::string& target);
  // The same; on failure `cause` (when given) gets a short account of it
  // for an operator that names the proxy and never its credentials:
  // "connecting to proxy 10.0.0.5:3128: Connection refused", "resolving
  // proxy name proxy.corp: Name or service not known", "TLS handshake with
  // proxy proxy.corp:443: ...", "proxy refused the tunnel: 407 Proxy
  // Authentication Required".
  platform::Result<std::unique_ptr<Conn>> Dial(const std::string& target, std::string* cause);

  const std::string& ProxyAddr() const { return proxy_addr_; }
  bool IsProxyTlsEnabled() const { return is_proxy_tls_enabled_; }

 private:
  std::string proxy_addr_;
  bool is_proxy_tls_enabled_ = false;
  std::optional<BasicAuth> auth_;
  std::optional<TLSConfig> tls_config_;
  std::string no_proxy_;
  std::chrono::milliseconds connect_timeout_;
  platform::log_::Logger log_;
};

// The tunnel of `settings`, built as the settings' dialer does.
HTTPTunnel NewHTTPTunnel(const ProxyConnConfig& settings,
                         std::chrono::milliseconds connect_timeout = kDefaultTunnelConnectTimeout);

// Opens a plain TCP connection to host:port, within `timeout` (zero: no
// bound).
platform::Result<std::unique_ptr<Conn>> DialTCP(
    const std::string& host_port, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace extension_framework::pkg::proxy

#endif  // EXTENSION_FRAMEWORK_PKG_PROXY_TUNNEL_H_
