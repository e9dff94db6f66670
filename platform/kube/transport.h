#ifndef PLATFORM_KUBE_TRANSPORT_H_
#define PLATFORM_KUBE_TRANSPORT_H_

// HTTP to the API server. Two engine threads drive every transfer of the
// process, each through a libcurl multi handle of its own: requests to the
// same server share HTTP/2 connections (multiplexed streams) instead of
// opening a TCP and TLS connection each. Watches share HTTP/2 connections of
// their own, apart from the requests', with a flow-control window per
// stream, so that a quiet or paused watch holds up nobody; where the server
// does not take HTTP/2 (or a proxy is in between) every watch has an
// HTTP/1.1 connection of its own. A watch connection carries no more streams
// than the server allows, and one until the server has said how many; a
// stream the server did not process (refused, or beyond its GOAWAY) and of
// whose answer nothing has arrived goes again on another connection, a few
// times at most.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/kube/config.h"
#include "platform/kube/rate_limiter.h"
#include "platform/status/status.h"

namespace platform::kube {

// The largest body of an error answer (any code outside 2xx) taken in; a
// Status object is a few KiB. A longer one fails the request.
inline constexpr size_t kMaxErrorBody = 1 << 20;
// The largest answer of one object. The API server refuses requests over
// about 3 MiB and stores objects of about 1.5 MiB; this leaves room for the
// JSON form of a stored object to be larger, and is the bound of one watch
// event and of one item of a list read item by item.
inline constexpr size_t kMaxObjectBody = 16 << 20;
// The bound of a request (not a stream) that sets none, of every page of a
// list read item by item too (the API server itself ends a request after
// 60 s).
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{32000};

struct HttpRequest {
  std::string method = "GET";
  // Path and query below the configured host, starting with "/".
  std::string path;
  std::string body;
  // Content-Type of the body (only values chosen by this package).
  std::string content_type;
  std::string accept = "application/json";
  // Total bound of a request (not a stream) besides the context's; 0 means
  // the default of 32 s.
  std::chrono::milliseconds timeout{0};
  // A stream fails when it brings no byte for this long (whole seconds;
  // 0: never).
  std::chrono::milliseconds idle_timeout{0};
  // The largest body of a 2xx answer that Do takes in; a longer one fails
  // the request. Streams: not used (their lines are bounded).
  size_t max_body = kMaxObjectBody;
};

struct HttpResponse {
  int code = 0;
  std::string content_type;
  std::string body;
};

class Transfer;
struct H2Target;

// An open streaming response (a watch, or a list read item by item): the
// body is read while it arrives. The transfer is paused while the reader is
// far behind, whether or not a line is complete (8 MiB unread; the streams
// of the process share one budget of 64 MiB), and goes on as the reader
// takes it; a line longer than 16 MiB that ReadLine waits for fails it.
// What a stream holds is its unread bytes and at most two pieces of 256 KiB
// besides: what is read is dropped at once.
class HttpStream {
 public:
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Waits for the response head; the HTTP code and content type.
  Result<int> WaitHead();
  // Calls `ready` once, on any thread (at once on this one when it is so
  // already), when WaitHead would return without waiting and, for an answer
  // outside 2xx, ReadAll too (its body is taken in whole meanwhile).
  // `ready` must not block or call the stream; it replaces one given before
  // and not yet called.
  void WhenHead(std::function<void()> ready);
  const std::string& content_type() const;
  // The next complete line (without "\n"); nullopt at the end of the body.
  // The context's end or Cancel ends the wait with an error.
  Result<std::optional<std::string>> ReadLine();
  // The body's next bytes as they arrive: those buffered, at least one and
  // at most 256 KiB; nullopt at the end of the body. Errors as ReadLine.
  Result<std::optional<std::string>> Read();
  // Calls `ready` once, on any thread (at once on this one when it is so
  // already), when ReadLine would return without waiting: a complete line,
  // the end of the body, an error or Cancel. Until then the transfer goes
  // on as for a waiting ReadLine. `ready` must not block or call the
  // stream; it replaces one given before and not yet called.
  void WhenReadable(std::function<void()> ready);
  // The rest of the body (for error answers); a body longer than
  // kMaxErrorBody fails.
  Result<std::string> ReadAll();
  // Aborts the transfer and drops what it holds, which leaves the budget
  // of unread bytes at once; a blocked ReadLine returns promptly, and every
  // read after it fails as cancelled.
  void Cancel();

 private:
  friend class Transport;
  explicit HttpStream(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  std::shared_ptr<Transfer> t_;
};

// The bytes of stream bodies received and not yet read, over every stream
// of the process.
int64_t UnreadStreamBytes();
// What the buffers of stream bodies take, over every stream of the process.
int64_t HeldStreamBytes();

// The HTTP side of one client configuration.
class Transport {
 public:
  // Checks the TLS material of `config` (files are read here). The
  // transport's own requests (see Do) take their tokens from `limiter`
  // when one is given.
  static Result<std::shared_ptr<Transport>> New(const ClientConfig& config,
                                                std::shared_ptr<RateLimiter> limiter = nullptr);

  // A complete request; the body of any HTTP answer is returned (errors are
  // for transport failures and the context's end).
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req);
  // A streaming request; the stream ends with `ctx`. A new HTTP/2
  // connection for streams looks its host up on a thread of its own
  // (resolver.h), once, and tries its addresses as libcurl does: both
  // families, the next address after a failure or a short delay.
  Result<std::unique_ptr<HttpStream>> Stream(const Context& ctx, const HttpRequest& req);

  const ClientConfig& config() const { return config_; }

 private:
  Transport(ClientConfig c, std::shared_ptr<RateLimiter> limiter)
      : config_(std::move(c)), limiter_(std::move(limiter)) {}
  // `http1`: a request over HTTP/1.1 on a connection of its own.
  Result<std::shared_ptr<Transfer>> Start(const Context& ctx, const HttpRequest& req,
                                          bool streaming, bool http1 = false);
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req, bool http1);
  // Brings traffic to `connection`, where an answer stopped short (see Do):
  // a small request, unless one for it is still in flight or the client's
  // rate limit has no token for it now.
  void Wake(const std::string& connection);
  ClientConfig config_;
  std::shared_ptr<RateLimiter> limiter_;
  // Resolved URL parts.
  std::string base_url_;
  std::string connect_to_;
  // The server's host and port, as the request metrics name it.
  std::string host_;
  // Where GET streams go over HTTP/2; null when they cannot (a proxy, no
  // TLS, TLS material that does not load).
  std::shared_ptr<H2Target> h2_;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_TRANSPORT_H_
