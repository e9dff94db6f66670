#ifndef PLATFORM_MANAGER_HTTP_SERVER_H_
#define PLATFORM_MANAGER_HTTP_SERVER_H_

// The small HTTP server behind the manager's metrics and probe endpoints.
// One thread polls every connection, so a silent or slow client holds no
// worker that the next request waits for; what one client address may hold
// is bounded, and a connection that has not sent its request head in time
// is dropped. Each connection carries one GET or HEAD request and is closed
// after its answer.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/status/status.h"

namespace platform::manager {

// One answer of a route.
struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Answers the requests of one path (the query is ignored); runs on the
// server's thread.
using HttpHandler = std::function<HttpResponse()>;

struct HttpServerOptions {
  // "host:port", ":port" (every interface) or "[v6]:port"; port 0 picks one.
  std::string bind_address;
  // Connections one client address may hold at once. A new one beyond it
  // replaces that address's oldest connection still waiting for its
  // request, so that a client sharing the address (the kubelet on a node
  // whose host-network pods misbehave) still gets in.
  size_t max_connections_per_peer = 8;
  // Connections of all clients at once; beyond it the oldest one still
  // waiting for its request is dropped.
  size_t max_connections = 64;
  // The request head must have arrived this long after the connection was
  // accepted.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(2)};
  // The answer must have been taken this long after the request was read.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  // A longer request head is answered 431.
  size_t max_header_bytes = 8192;
};

class HttpServer {
 public:
  // Listens on `opts.bind_address` and serves `routes` (path to handler)
  // until destroyed.
  static Result<std::unique_ptr<HttpServer>> Start(HttpServerOptions opts,
                                                   std::map<std::string, HttpHandler> routes);
  // Stops serving, closes every connection and the listener.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port listened on.
  int Port() const { return port_; }

 private:
  struct Conn;
  HttpServer(HttpServerOptions opts, std::map<std::string, HttpHandler> routes)
      : opts_(std::move(opts)), routes_(std::move(routes)) {}
  void Run();

  HttpServerOptions opts_;
  std::map<std::string, HttpHandler> routes_;
  int listen_fd_ = -1;
  // Written once to stop the thread.
  int wake_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_HTTP_SERVER_H_
