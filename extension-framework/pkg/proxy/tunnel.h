#ifndef EXTENSION_FRAMEWORK_PKG_PROXY_TUNNEL_H_
#define EXTENSION_FRAMEWORK_PKG_PROXY_TUNNEL_H_

// A dialer that opens an HTTP CONNECT tunnel through the proxy of the proxy
// settings, for callers that need a raw connection through it.

#include <openssl/ssl.h>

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
  virtual void Close() = 0;
};

struct BasicAuth {
  std::string username;
  std::string password;
};

class HTTPTunnel {
 public:
  // Through the proxy at `proxy_url`; `tls` for the connection to the proxy
  // (nullptr: defaults), `no_proxy` as in the usual variables.
  HTTPTunnel(const URL& proxy_url, std::optional<BasicAuth> auth, const TLSConfig* tls,
             std::string no_proxy);
  // A connection to `target` (host:port): tunnelled, or direct when the
  // no-proxy list matches it.
  platform::Result<std::unique_ptr<Conn>> Dial(const std::string& target);

  const std::string& proxyAddr() const { return proxyAddr_; }
  bool isProxyTLSEnabled() const { return isProxyTLSEnabled_; }

 private:
  std::string proxyAddr_;
  bool isProxyTLSEnabled_ = false;
  std::optional<BasicAuth> auth_;
  std::optional<TLSConfig> tlsConfig_;
  std::string noProxy_;
  platform::log_::Logger log_;
};

// The tunnel of `settings`, built as the settings' dialer does.
HTTPTunnel NewHTTPTunnel(const ProxyConnConfig& settings);

// Opens a plain TCP connection to host:port.
platform::Result<std::unique_ptr<Conn>> DialTCP(const std::string& host_port);

}  // namespace extension_framework::pkg::proxy

#endif  // EXTENSION_FRAMEWORK_PKG_PROXY_TUNNEL_H_
