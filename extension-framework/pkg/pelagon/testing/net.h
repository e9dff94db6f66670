#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_NET_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_NET_H_

// Loopback network helpers for connection tests: a TCP forwarder that plays
// a reverse proxy and notes the TLS server name of each connection, and a
// bare TLS server whose settings a test chooses.

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace extension_framework::pkg::pelagon::testing {

// Accepts on 127.0.0.1 and forwards every connection to 127.0.0.1:target.
class Forwarder {
 public:
  explicit Forwarder(int target_port);
  ~Forwarder();
  int port() const { return port_; }
  // The server name of each forwarded TLS ClientHello ("" when none).
  std::vector<std::string> server_names() const;

 private:
  void Serve();
  void Pump(int client);
  int listen_fd_ = -1;
  int port_ = 0;
  int target_port_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

// A TLS server that completes handshakes (and nothing more) with the
// settings `configure` applies to its context.
class BareTlsServer {
 public:
  BareTlsServer(const std::string& key_pem, const std::string& chain_pem,
                const std::function<void(SSL_CTX*)>& configure);
  ~BareTlsServer();
  int port() const { return port_; }
  int handshakes_ok() const { return ok_; }
  int handshakes_failed() const { return failed_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> ok_{0};
  std::atomic<int> failed_{0};
  std::thread accept_;
};

}  // namespace extension_framework::pkg::pelagon::testing

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_NET_H_
