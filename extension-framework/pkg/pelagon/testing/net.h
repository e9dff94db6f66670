#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_NET_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_TESTING_NET_H_

// Loopback network helpers for connection tests: a TCP forwarder that plays
// a reverse proxy and notes the TLS server name of each connection, and a
// bare TLS server whose settings a test chooses.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace extension_framework::pkg::pelagon::testing {

// A listener on 127.0.0.1 that hands each accepted connection to `handle`
// on a thread of its own. Destroying it stops accepting, shuts down every
// socket it accepted or was told of, joins the threads and closes the
// sockets; its owner declares it last, so that it goes first.
class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(int fd)> handle);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int port() const { return port_; }
  // A socket of a handler's, to shut down and close with the rest.
  void Adopt(int fd);
  const std::atomic<bool>& stopping() const { return stop_; }

 private:
  std::function<void(int)> handle_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

// Accepts on 127.0.0.1 and forwards every connection to 127.0.0.1:target.
class Forwarder {
 public:
  explicit Forwarder(int target_port);
  int port() const { return listener_.port(); }
  // The server name of each forwarded TLS ClientHello ("" when none).
  std::vector<std::string> server_names() const;

 private:
  void Pump(int client);
  int target_port_;
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  LoopbackListener listener_;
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
  // Waits until a handshake has ended either way, or `limit` has passed: the
  // server counts a refused handshake after the client has given up on it.
  void AwaitHandshake(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (ok_ + failed_ == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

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
