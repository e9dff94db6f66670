#include "platform/kube/curl_driver.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <limits>
#include <string>

#include "platform/kube/errors.h"
#include "platform/kube/proxy.h"
#include "platform/kube/transport.h"
#include "platform/tls/policy.h"

namespace platform::kube {

namespace {

// Puts the process's TLS policy on every TLS context curl makes for us, so a
// Kubernetes connection follows it whether or not the process-wide default
// was installed first. A context that cannot take it fails the connection.
CURLcode ApplyTlsPolicy(CURL*, void* ssl_ctx, void*) {
  if (!platform::tls::ApplyToContext(static_cast<SSL_CTX*>(ssl_ctx)).ok()) {
    return CURLE_SSL_CIPHER;
  }
  return CURLE_OK;
}

int SetSocketOptions(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    unsigned ms = kUnacknowledgedMs;
    // Best effort: without it the keep-alive probes still run.
    (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }
  return CURL_SOCKOPT_OK;
}

// What libcurl's HTTP/2 layer reads from a connection at once (7.88), and
// the receive buffer of an answer: room for one such read and for its head.
constexpr long kConnectionReadSize = 32 << 10;
constexpr long kReceiveBufferSize = 2 * kConnectionReadSize;

size_t OnData(char* ptr, size_t size, size_t nmemb, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t n = size * nmemb;
  std::lock_guard<std::mutex> l(t->mu);
  if (!t->head) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    char* ct = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &ct);
    t->code = static_cast<int>(code);
    if (ct != nullptr) t->content_type = ct;
    t->head = true;
    t->NotifyHead();
  }
  const bool failed = t->code < 200 || t->code > 299;
  const size_t bound = failed ? kMaxErrorBody : t->max_body;
  if (bound > 0 && t->received + n > bound) {
    t->failure = Status::Error(t->url + ": the body of the answer (HTTP " +
                               std::to_string(t->code) + ") is longer than " + MiB(bound));
    return 0;  // fails the transfer
  }
  if (!t->streaming) {
    t->received += n;
    t->buffer.append(ptr, n);
    t->cv.notify_all();
    return n;
  }
  if (t->released) {
    t->failure = Canceled();
    return 0;  // fails the transfer
  }
  // Refused bytes come again once the transfer resumes: counted then.
  if (!t->reader_waits && (t->Unread() > kPauseAbove || g_unread > kUnreadBudget)) {
    t->paused = true;
    t->cv.notify_all();
    return CURL_WRITEFUNC_PAUSE;
  }
  bool ends_line = false;
  if (Status taken = t->TakeIn(ptr, n, &ends_line); !taken.ok()) {
    t->failure = std::move(taken);
    return 0;  // fails the transfer
  }
  t->cv.notify_all();
  if (ends_line) t->NotifyReader();
  if (t->idle.count() > 0) t->idle_deadline = std::chrono::steady_clock::now() + t->idle;
  return n;
}

// Header lines: the response head is complete at the empty line, which
// matters for streams whose first event comes much later.
size_t OnHeader(char* ptr, size_t size, size_t nmemb, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t n = size * nmemb;
  if (n <= 2 && (ptr[0] == '\r' || ptr[0] == '\n')) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers (100 Continue) are followed by the real head.
    if (code >= 200) {
      char* ct = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &ct);
      char* local_ip = nullptr;
      char* primary_ip = nullptr;
      long local_port = 0;
      long primary_port = 0;
      curl_easy_getinfo(t->easy, CURLINFO_LOCAL_IP, &local_ip);
      curl_easy_getinfo(t->easy, CURLINFO_LOCAL_PORT, &local_port);
      curl_easy_getinfo(t->easy, CURLINFO_PRIMARY_IP, &primary_ip);
      curl_easy_getinfo(t->easy, CURLINFO_PRIMARY_PORT, &primary_port);
      std::lock_guard<std::mutex> l(t->mu);
      t->code = static_cast<int>(code);
      if (ct != nullptr) t->content_type = ct;
      t->connection = std::string(local_ip ? local_ip : "") + ":" + std::to_string(local_port) +
                      "-" + (primary_ip ? primary_ip : "") + ":" + std::to_string(primary_port);
      t->head = true;
      if (t->idle.count() > 0) t->idle_deadline = std::chrono::steady_clock::now() + t->idle;
      // A stream's latency is the wait for its head; the body may come for
      // hours.
      if (t->streaming) t->RecordOnce();
      t->cv.notify_all();
      t->NotifyHead();
    }
  }
  return n;
}

}  // namespace

void SetCurlConnection(CURL* e, bool streaming, bool http1) {
  if (streaming) {
    // Where a stream does not go over HTTP/2 (see Engine in transport.cc): a connection of
    // its own, where a paused or quiet watch holds up nobody.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  } else if (http1) {
    // Kept out of the shared connections.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  } else {
    // Requests share HTTP/2 connections: wait for an existing connection to
    // offer a multiplexed stream rather than opening another one.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    // An answer's end is stranded the same way (see Engine in transport.cc) when a single
    // read of the connection brings more of it than its receive buffer
    // holds, e.g. the head and a last frame of 16 KiB against the default
    // buffer of 16 KiB. This buffer always has room for one read. Requests
    // sharing a connection can still fill each other's buffer; Do then
    // brings traffic to the connection, which releases the stranded end.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  }
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepIdleSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepIntervalSeconds);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, SetSocketOptions);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
}

void SetCurlTls(CURL* e, const ClientConfig& c) {
  curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, ApplyTlsPolicy);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, c.insecure_skip_tls_verify ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, c.insecure_skip_tls_verify ? 0L : 2L);
  if (!c.ca_data.empty()) {
    curl_blob b{const_cast<char*>(c.ca_data.data()), c.ca_data.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &b);
  }
  if (!c.cert_data.empty()) {
    curl_blob cb{const_cast<char*>(c.cert_data.data()), c.cert_data.size(), CURL_BLOB_COPY};
    curl_blob kb{const_cast<char*>(c.key_data.data()), c.key_data.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cb);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &kb);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

void SetCurlCallbacks(Transfer& t) {
  curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
}

CurlDriver::CurlDriver(EventLoop& loop, bool streams) : loop_(loop), streams_(streams) {
  // Once for both loops, which may start on different threads at once.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)global;
  multi_ = curl_multi_init();
  if (streams) {
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  } else {
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, 250L);
  }
}

CurlDriver::~CurlDriver() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void CurlDriver::Add(const std::shared_ptr<Transfer>& t) {
  CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
  if (rc != CURLM_OK) {
    FinishTransfer(t.get(),
                   Status::Error(std::string("adding transfer: ") + curl_multi_strerror(rc)));
    return;
  }
  active_[t->easy] = t;
}

void CurlDriver::Resume(const std::shared_ptr<Transfer>& t) {
  if (!active_.count(t->easy)) return;
  // The idle bound starts afresh for a resumed stream.
  t->idle_deadline = Clock::now() + t->idle;
  curl_easy_pause(t->easy, CURLPAUSE_CONT);
}

void CurlDriver::Drop(const std::shared_ptr<Transfer>& t, const Status& why) {
  auto it = active_.find(t->easy);
  if (it == active_.end()) return;
  curl_multi_remove_handle(multi_, t->easy);
  active_.erase(it);
  FinishTransfer(t.get(), why);
}

int CurlDriver::OnSocket(CURL*, curl_socket_t s, int what, void* ud, void*) {
  auto* self = static_cast<CurlDriver*>(ud);
  if (what == CURL_POLL_REMOVE) {
    self->loop_.Remove(s);
    return 0;
  }
  const uint32_t events =
      ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  const auto key = static_cast<uint64_t>(s);
  if (!self->loop_.Modify(*self, s, events, key) && errno == ENOENT) {
    self->loop_.Add(*self, s, events, key);
  }
  return 0;
}

int CurlDriver::OnTimer(CURLM*, long ms, void* ud) {
  auto* self = static_cast<CurlDriver*>(ud);
  if (ms < 0) {
    self->timer_.reset();
  } else {
    self->timer_ = Clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

void CurlDriver::RunDue(Clock::time_point now) {
  int running = 0;
  if (!streams_) {
    curl_multi_perform(multi_, &running);
    return;
  }
  if (timer_ && *timer_ <= now) {
    timer_.reset();
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

std::optional<Driver::Clock::time_point> CurlDriver::Next() const { return timer_; }

void CurlDriver::OnReady(uint64_t key, uint32_t events) {
  int mask = 0;
  if (events & EPOLLIN) mask |= CURL_CSELECT_IN;
  if (events & EPOLLOUT) mask |= CURL_CSELECT_OUT;
  if (events & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
  int running = 0;
  curl_multi_socket_action(multi_, static_cast<curl_socket_t>(key), mask, &running);
}

void CurlDriver::Wait(int ms) {
  // Until woken, the loop's deadline or libcurl's own next timeout, which
  // curl_multi_poll keeps to: with no transfer nothing is due, and the
  // one-second bound this had woke the loop every second at rest.
  curl_multi_poll(multi_, nullptr, 0, ms < 0 ? std::numeric_limits<int>::max() : ms, nullptr);
}

void CurlDriver::Interrupt() { curl_multi_wakeup(multi_); }

void CurlDriver::Shutdown() {
  for (auto& [e, t] : active_) {
    curl_multi_remove_handle(multi_, e);
    FinishTransfer(t.get(), Status::Error("transport shut down"));
  }
  active_.clear();
}

void CurlDriver::Settle() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* e = m->easy_handle;
    CURLcode res = m->data.result;
    auto it = active_.find(e);
    curl_multi_remove_handle(multi_, e);
    if (it == active_.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    active_.erase(it);
    Status err;
    if (res != CURLE_OK && !t->failure.ok()) {
      err = t->failure;
    } else if (res != CURLE_OK) {
      curl_off_t sent = 0;
      curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &sent);
      // Zero when the transfer failed before its request went out.
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      {
        std::lock_guard<std::mutex> l(t->mu);
        t->body_cut_short =
            pretransfer > 0 && sent < static_cast<curl_off_t>(t->request_body.size());
      }
      auto d = std::make_shared<TransportError>();
      d->curl_code = res;
      d->connection_refused = res == CURLE_COULDNT_CONNECT;
      d->timed_out = res == CURLE_OPERATION_TIMEDOUT;
      std::string msg = std::string(curl_easy_strerror(res));
      if (d->connection_refused) msg = "connection refused (" + msg + ")";
      err = Status::Error(t->url + ": " + msg, d);
    } else {
      long code = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      char* ct = nullptr;
      curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &ct);
      std::lock_guard<std::mutex> l(t->mu);
      t->code = static_cast<int>(code);
      if (ct != nullptr) t->content_type = ct;
    }
    FinishTransfer(t.get(), err);
  }
}

}  // namespace platform::kube
