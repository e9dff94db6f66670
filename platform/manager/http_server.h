#ifndef PLATFORM_MANAGER_HTTP_SERVER_H_
#define PLATFORM_MANAGER_HTTP_SERVER_H_

// The small HTTP server behind the manager's metrics and probe endpoints.
// One thread polls every connection, so a silent or slow client holds no
// worker that the next request waits for; what one client address may hold
// is bounded, and a connection that has not sent its request head in time
// is dropped. Each connection carries one GET or HEAD request and is closed
// once its client has taken the answer. Answers not yet taken by their clients are bounded in
// bytes, and requests of one path that come while its answer is still being
// sent share that answer.

#include <atomic>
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
  // replaces one of that address's connections, so that a client sharing
  // the address (the kubelet on a node whose host-network pods misbehave)
  // still gets in: the oldest still waiting for its request, else the
  // oldest still being answered (one whose answer is all with the kernel
  // counts until its client has acknowledged it or the write time-out
  // passes). A connection is replaced only once a poll has reported on it,
  // or has found nothing from it `request_grace` after its client
  // connected, as its request may be on its way until then: a new one that
  // only such ones could make room for waits until one of them may be
  // replaced (or its client leaves), and the server takes no other new
  // connection meanwhile.
  size_t max_connections_per_peer = 8;
  // Connections of all clients at once; beyond it one is replaced as above.
  size_t max_connections = 64;
  // How long after its client connected a connection that has sent
  // nothing is kept from being replaced: a prober's request follows its
  // connect within it. Time spent in the listen queue counts.
  std::chrono::milliseconds request_grace{50};
  // The request head must have arrived this long after the connection was
  // accepted.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(2)};
  // The answer must have been taken this long after the request was read;
  // a connection that ends without it is reset, so that the kernel lets go
  // of what its client did not take.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  // A longer request head is answered 431.
  size_t max_header_bytes = 8192;
  // Bytes of the answers that connections still hold unsent, counted once
  // per shared answer. A new answer beyond it drops the connections that
  // hold the oldest answers; one answer larger than this still goes out,
  // alone.
  size_t max_answer_bytes = 16 << 20;
  // A route's answer still being sent is sent to the later requests of its
  // path and method too, for this long after it was made, instead of being
  // made again; zero makes every answer anew.
  std::chrono::milliseconds shared_answer_age{std::chrono::seconds(1)};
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

  // The bytes of answers that connections hold unsent, as of the server's
  // last round.
  size_t AnswerBytesHeld() const { return answer_bytes_.load(std::memory_order_relaxed); }

 private:
  HttpServer(HttpServerOptions opts, std::map<std::string, HttpHandler> routes)
      : opts_(std::move(opts)), routes_(std::move(routes)) {}
  void Run();

  HttpServerOptions opts_;
  std::map<std::string, HttpHandler> routes_;
  int listen_fd_ = -1;
  // Written once to stop the thread.
  int wake_fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> answer_bytes_{0};
  std::thread thread_;
};

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_HTTP_SERVER_H_
