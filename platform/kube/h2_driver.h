#ifndef PLATFORM_KUBE_H2_DRIVER_H_
#define PLATFORM_KUBE_H2_DRIVER_H_

// GET streams over HTTP/2 connections of their own, driven through nghttp2
// on an event loop (event_loop.h): connecting to each address of the
// server's name (resolver.h), TLS, a few streams on each connection, a
// flow-control window for each stream given back as its reader keeps up,
// and the streams the server did not process sent again. Internal to this
// package.

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/kube/config.h"
#include "platform/kube/event_loop.h"
#include "platform/kube/transfer.h"
#include "platform/status/status.h"
#include "platform/tls/client_context.h"

namespace platform::kube {

// Where a transport's GET streams go over HTTP/2, and whether the server has
// refused it.
struct H2Target {
  H2Target() = default;
  H2Target(const H2Target&) = delete;
  H2Target& operator=(const H2Target&) = delete;
  ~H2Target() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  // The client's TLS settings, offering "h2" alone.
  SSL_CTX* ctx = nullptr;
  // The host connected to (an address without brackets, or a name) and its
  // port.
  std::string connect_host;
  std::string port;
  // The name the server's certificate must match (sent as SNI unless it is
  // an address), and the requests' :authority.
  std::string name;
  bool name_is_address = false;
  std::string authority;
  // The path of the configured server URL, before every request's.
  std::string path_prefix;
  // The server took no HTTP/2 once, or sent no SETTINGS: streams go over
  // HTTP/1.1 from then on.
  std::atomic<bool> refused{false};
};

// The TLS parts of `c`, by which every connection of a transport is set up.
platform::tls::ClientTlsOptions ClientTlsOptionsOf(const ClientConfig& c);

// Where the streams of `url` go over HTTP/2: over TLS without a proxy only;
// null otherwise, and when the TLS settings of `c` do not load.
std::shared_ptr<H2Target> NewH2Target(const ClientConfig& c, const std::string& url);

// The HTTP/2 streams of one loop. A stream it cannot carry (its server
// refused HTTP/2, its connection could not begin or failed before the
// stream went out) goes to the fallback given to New. Every call is on the
// loop's thread, except New.
class H2Driver : public Driver {
 public:
  // Streams that cannot go over HTTP/2 are handed to `fallback`.
  static std::unique_ptr<H2Driver> New(EventLoop& loop,
                                       std::function<void(std::shared_ptr<Transfer>)> fallback);

  // Begins a stream whose h2_target and h2_fields are set.
  virtual void Add(const std::shared_ptr<Transfer>& t) = 0;
  // Gives a resumed stream's window back; false when the stream is not
  // this driver's.
  virtual bool Resume(const std::shared_ptr<Transfer>& t) = 0;
  // Ends a stream early with `why` (the server is told to stop it); false
  // when the stream is not this driver's.
  virtual bool Drop(const std::shared_ptr<Transfer>& t, const Status& why) = 0;
  // After the loop stopped: ends the lookups of hosts.
  virtual void StopResolving() = 0;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_H2_DRIVER_H_
