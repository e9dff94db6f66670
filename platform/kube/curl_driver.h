#ifndef PLATFORM_KUBE_CURL_DRIVER_H_
#define PLATFORM_KUBE_CURL_DRIVER_H_

// Transfers over libcurl's multi interface, driven by an event loop
// (event_loop.h). Internal to this package.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/kube/config.h"
#include "platform/kube/event_loop.h"
#include "platform/kube/transfer.h"
#include "platform/status/status.h"

namespace platform::kube {

// The HTTP version, the connection's sharing and the socket's options of a
// request (`streaming` false; `http1`: over HTTP/1.1 on a connection of its
// own) or of a stream.
void SetCurlConnection(CURL* e, bool streaming, bool http1);
// The TLS policy, the server's check and the client certificate of `c`,
// whose parts Transport::New has checked.
void SetCurlTls(CURL* e, const ClientConfig& c);
// Has libcurl hand the answer's head and body to `t`.
void SetCurlCallbacks(Transfer& t);

// One multi handle and its transfers. With `streams` its sockets are in the
// loop's epoll set (libcurl's socket interface, connections not shared);
// else requests share HTTP/2 connections and the loop waits in libcurl's
// own poll (the driver is the loop's Waiter).
class CurlDriver final : public Driver, public Waiter {
 public:
  CurlDriver(EventLoop& loop, bool streams);
  ~CurlDriver() override;
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  // On the loop's thread: begins `t`, prepared by the Set* calls above.
  void Add(const std::shared_ptr<Transfer>& t);
  // On the loop's thread: lets a paused transfer of this driver go on.
  void Resume(const std::shared_ptr<Transfer>& t);
  // On the loop's thread: ends a transfer of this driver early with `why`.
  void Drop(const std::shared_ptr<Transfer>& t, const Status& why);

  void RunDue(Clock::time_point now) override;
  std::optional<Clock::time_point> Next() const override;
  void OnReady(uint64_t key, uint32_t events) override;
  // Finishes every transfer libcurl has done with.
  void Settle() override;
  void Shutdown() override;

  void Wait(int ms) override;
  void Interrupt() override;

 private:
  // libcurl's sockets and their wanted events, in the epoll set.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* ud, void*);
  // libcurl's one timer for all its transfers: -1 stops it.
  static int OnTimer(CURLM*, long ms, void* ud);

  EventLoop& loop_;
  const bool streams_;
  CURLM* multi_ = nullptr;
  // When libcurl's timer is due (streams).
  std::optional<Clock::time_point> timer_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_CURL_DRIVER_H_
