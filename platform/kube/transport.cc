#include "platform/kube/transport.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/context/weak_deadlines.h"
#include "platform/kube/curl_driver.h"
#include "platform/kube/errors.h"
#include "platform/kube/event_loop.h"
#include "platform/kube/h2_driver.h"
#include "platform/kube/proxy.h"
#include "platform/kube/transfer.h"
#include "platform/tls/client_context.h"

namespace platform::kube {

namespace {

// How long an answer that has begun may bring nothing before the transport
// brings traffic to its connection (see Transport::Do).
constexpr std::chrono::seconds kStalledAfter{1};

// Idle deadlines of streams, earliest first. A stream has at most one entry;
// an entry whose stream's deadline has moved on since it was queued is queued
// again at the new deadline when it comes up, so bytes that arrive cost no
// work here.
class IdleTimers {
 public:
  using Clock = std::chrono::steady_clock;

  void Add(const std::shared_ptr<Transfer>& t) { heap_.Push(t->idle_deadline, t); }
  // The earliest deadline queued, if any.
  std::optional<Clock::time_point> Next() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.Top().at;
  }
  // Takes every entry due at `now`; `expired` is called for each stream
  // still alive whose deadline has passed while it is not paused. A paused
  // stream is not checked: its deadline starts afresh.
  template <typename F>
  void Expire(Clock::time_point now, F expired) {
    while (!heap_.empty() && heap_.Top().at <= now) {
      std::shared_ptr<Transfer> t = heap_.Pop().target.lock();
      if (!t) continue;
      bool paused;
      {
        std::lock_guard<std::mutex> l(t->mu);
        if (t->done) continue;
        paused = t->paused;
      }
      if (paused) t->idle_deadline = now + t->idle;
      if (t->idle_deadline > now) {
        heap_.Push(t->idle_deadline, t);
        continue;
      }
      expired(t);
    }
  }

 private:
  // A stream that ended leaves its entry until its idle deadline (90 s for
  // a watch): swept when they pile up.
  WeakDeadlines<Transfer> heap_{256};
};

// The error of a stream that brought nothing within its idle bound, as a
// transfer that ran out of time.
Status IdleError(const Transfer& t) {
  auto d = std::make_shared<TransportError>();
  d->curl_code = CURLE_OPERATION_TIMEDOUT;
  d->timed_out = true;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.idle).count();
  return Status::Error(t.url + ": the stream brought nothing for " + std::to_string(s) + " s", d);
}

// A process-wide loop (event_loop.h) and its drivers, which of them carries
// each transfer, and the idle bounds of streams whichever carries them.
// There are two, each with its connections of its own: one for requests,
// which share HTTP/2 connections, and one for streams (watches, lists read
// item by item), on HTTP/2 connections of their own or each on an HTTP/1.1
// connection (see below). Kept apart
// because libcurl (7.88) breaks in both directions when they meet:
// - On a shared HTTP/2 connection an open watch takes part in reading for
//   the others: while it waits for its own data it reads the frames of a
//   concurrent answer into that answer's receive buffer. When the answer's
//   last frame does not fit there, its data is handed on but the end of the
//   stream stays unread inside the HTTP/2 layer until more bytes arrive on
//   the connection, which behind quiet watches is the next watch event or
//   bookmark, up to minutes later.
// - With HTTP/1.1 watches in the same multi handle, a request may be queued
//   on a watch's busy connection and wait for the watch to end.
// The streams' loop runs on libcurl's socket interface over an epoll set of
// its own, and keeps the streams' idle bounds itself rather than as
// libcurl's low-speed limits: those give every transfer a timer of its own
// that fires each second, and a wake of libcurl's perform walks every
// transfer, so hundreds of quiet watches kept the loop busy. This way a
// quiet stream costs nothing until its bytes or its own deadline come.
// The same loop carries GET streams over HTTP/2 connections of its own,
// driven through nghttp2 rather than libcurl: libcurl (7.88) gives every
// stream a fixed receive window of 32 MiB, so a paused watch went on taking
// in up to that much beside the pause bound. Here each stream's window is
// given back only as its reader keeps up (see h2_driver.h), and a
// connection's as its bytes arrive, so a paused stream stops only itself.
// Where the server refuses HTTP/2 (its TLS handshake does not select "h2")
// the streams take HTTP/1.1 connections through libcurl, as do all of them
// behind a proxy.
class Engine final : public Driver {
 public:
  static Engine& For(const Transfer& t) {
    return t.streaming ? Instance<true>() : Instance<false>();
  }

  void Add(std::shared_ptr<Transfer> t) {
    loop_.Post([this, t] {
      if (t->idle > Clock::duration::zero()) {
        t->idle_deadline = Clock::now() + t->idle;
        idle_.Add(t);
      }
      if (h2_ != nullptr && t->h2_target != nullptr && !t->h2_target->refused) {
        h2_->Add(t);
        return;
      }
      curl_.Add(t);
    });
  }

  // Ends a transfer early with `why`.
  void Abort(const std::shared_ptr<Transfer>& t, Status why) {
    loop_.Post([this, t, why] { Drop(t, why); });
  }

  void Resume(const std::shared_ptr<Transfer>& t) {
    loop_.Post([this, t] {
      if (h2_ != nullptr && h2_->Resume(t)) return;
      curl_.Resume(t);
    });
  }

  // The idle bounds of streams, whichever driver carries them.
  void RunDue(Clock::time_point now) override {
    idle_.Expire(now, [&](const std::shared_ptr<Transfer>& t) { Drop(t, IdleError(*t)); });
  }
  std::optional<Clock::time_point> Next() const override { return idle_.Next(); }

 private:
  template <bool kStreams>
  static Engine& Instance() {
    static Engine* e = [] {
      auto* made = new Engine(kStreams);  // lives until exit; its thread is joined at exit
      std::atexit([] { Instance<kStreams>().Stop(); });
      return made;
    }();
    return *e;
  }

  explicit Engine(bool streams) : curl_(loop_, streams) {
    if (!streams) {
      loop_.Start("kube-requests", {&curl_}, &curl_);
      return;
    }
    h2_ = H2Driver::New(loop_, [this](std::shared_ptr<Transfer> t) { curl_.Add(t); });
    // libcurl's timer, the idle bounds, then the HTTP/2 connections' deadlines.
    loop_.Start("kube-streams", {&curl_, this, h2_.get()});
  }

  void Stop() {
    loop_.Stop();
    if (h2_ != nullptr) h2_->StopResolving();
  }

  void Drop(const std::shared_ptr<Transfer>& t, const Status& why) {
    if (h2_ != nullptr && h2_->Drop(t, why)) return;
    curl_.Drop(t, why);
  }

  CurlDriver curl_;
  // The streams' loop only.
  std::unique_ptr<H2Driver> h2_;
  IdleTimers idle_;
  // Last: its thread ends before the drivers it calls.
  EventLoop loop_;
};

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("open " + path + ": no such file or unreadable");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool HasLineBreak(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos;
}

// The remaining time of `ctx` and `t`, whichever is sooner, in ms (0: none).
long TimeoutMs(const Context& ctx, std::chrono::milliseconds t) {
  long ms = t.count();
  if (auto d = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now())
            .count();
    if (left < 1) left = 1;
    if (ms == 0 || left < ms) ms = left;
  }
  return ms;
}

// The steps of Transport::Start, in order.

// A request path goes on the request line as it is.
Status CheckPath(const std::string& path) {
  if (path.empty() || path[0] != '/' || HasLineBreak(path) || path.find(' ') != std::string::npos) {
    return Status::Error("invalid request path");
  }
  return {};
}

// The request's headers, held by the transfer; no bearer header without a
// token.
void SetHeaders(Transfer& t, const HttpRequest& req, const std::string& user_agent,
                const std::string& token) {
  if (!token.empty())
    t.headers = curl_slist_append(t.headers, ("Authorization: Bearer " + token).c_str());
  t.headers = curl_slist_append(t.headers, ("Accept: " + req.accept).c_str());
  t.headers = curl_slist_append(t.headers, ("User-Agent: " + user_agent).c_str());
  t.headers = curl_slist_append(t.headers, "Expect:");
  if (!req.content_type.empty()) {
    t.headers = curl_slist_append(t.headers, ("Content-Type: " + req.content_type).c_str());
  }
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
}

// The method and the body, held by the transfer; a DELETE without a body
// sends none.
void SetMethod(Transfer& t, const HttpRequest& req) {
  if (req.method == "GET") {
    curl_easy_setopt(t.easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(t.easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (!req.body.empty() || req.method != "DELETE") {
    t.request_body = req.body;
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, t.request_body.data());
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t.request_body.size()));
  }
}

// A stream's idle limit (kept by the engine, see Engine), or a request's
// time-out bounded by `ctx`.
void SetTimeouts(Transfer& t, const Context& ctx, const HttpRequest& req) {
  if (t.streaming) {
    // Whole seconds, as documented.
    t.idle = std::chrono::duration_cast<std::chrono::seconds>(req.idle_timeout);
    return;
  }
  long ms = TimeoutMs(ctx, req.timeout.count() > 0 ? req.timeout : kDefaultRequestTimeout);
  curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, ms);
}

}  // namespace

int64_t UnreadStreamBytes() { return g_unread; }

int64_t HeldStreamBytes() { return g_held; }

Result<std::shared_ptr<Transport>> Transport::New(const ClientConfig& config,
                                                  std::shared_ptr<RateLimiter> limiter) {
  if (config.host.empty()) return Status::Error("no API server host configured");
  ClientConfig c = config;
  if (c.ca_data.empty() && !c.ca_file.empty()) {
    auto r = ReadWhole(c.ca_file);
    if (!r.ok()) return Status::Wrap("reading certificate authority: ", r.status());
    c.ca_data = *r;
  }
  if (c.cert_data.empty() && !c.cert_file.empty()) {
    auto r = ReadWhole(c.cert_file);
    if (!r.ok()) return Status::Wrap("reading client certificate: ", r.status());
    c.cert_data = *r;
  }
  if (c.key_data.empty() && !c.key_file.empty()) {
    auto r = ReadWhole(c.key_file);
    if (!r.ok()) return Status::Wrap("reading client key: ", r.status());
    c.key_data = *r;
  }
  if (c.cert_data.empty() != c.key_data.empty()) {
    return Status::Error("client certificate and key must be given together");
  }
  // libcurl loads the parts itself, at the first connection; they are
  // refused here by the rule every TLS client of the process follows.
  if (Status st = platform::tls::CheckClientTlsOptions(ClientTlsOptionsOf(c)); !st.ok()) return st;
  if (HasLineBreak(c.bearer_token) || HasLineBreak(c.user_agent)) {
    return Status::Error("bearer token or user agent contains a line break");
  }
  std::string host = c.host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.rfind("https://", 0) != 0 && host.rfind("http://", 0) != 0) host = "https://" + host;
  std::shared_ptr<Transport> t(new Transport(c, std::move(limiter)));
  t->base_url_ = host;
  // The metrics' host: the server's host and port, without scheme or path.
  std::string host_port = host.substr(host.find("://") + 3);
  t->host_ = host_port.substr(0, host_port.find('/'));
  if (!c.tls_server_name.empty()) {
    // Connect to the configured host while naming (SNI, certificate check)
    // the TLS server name.
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, host.c_str(), 0) != CURLUE_OK) {
      curl_url_cleanup(u);
      return Status::Error("invalid server URL " + host);
    }
    char* h = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_HOST, &h, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    std::string real_host = h ? h : "";
    std::string p = port ? port : "443";
    curl_free(h);
    curl_free(port);
    curl_url_set(u, CURLUPART_HOST, c.tls_server_name.c_str(), 0);
    char* nu = nullptr;
    curl_url_get(u, CURLUPART_URL, &nu, 0);
    t->base_url_ = nu ? nu : host;
    curl_free(nu);
    curl_url_cleanup(u);
    while (!t->base_url_.empty() && t->base_url_.back() == '/') t->base_url_.pop_back();
    t->connect_to_ = c.tls_server_name + ":" + p + ":" + real_host + ":" + p;
  }
  t->h2_ = NewH2Target(c, host);
  return t;
}

Result<std::shared_ptr<Transfer>> Transport::Start(const Context& ctx, const HttpRequest& req,
                                                   bool streaming, bool http1) {
  if (Status s = ctx.Err(); !s.ok()) return s;
  if (Status s = CheckPath(req.path); !s.ok()) return s;
  auto token = config_.BearerToken();
  if (!token.ok()) return token.status();
  if (HasLineBreak(*token)) return Status::Error("bearer token contains a line break");

  auto t = std::make_shared<Transfer>();
  t->streaming = streaming;
  t->method = req.method;
  t->host = host_;
  t->started = std::chrono::steady_clock::now();
  if (!streaming) t->max_body = req.max_body > 0 ? req.max_body : kMaxObjectBody;
  t->ctx = ctx;
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return Status::Error("curl_easy_init failed");
  CURL* e = t->easy;
  t->url = base_url_ + req.path;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  SetCurlConnection(e, streaming, http1);
  SetProxy(e, t->url);
  if (!connect_to_.empty()) {
    t->connect_to = curl_slist_append(nullptr, connect_to_.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
  }
  SetCurlTls(e, config_);
  SetHeaders(*t, req, config_.user_agent, *token);
  SetMethod(*t, req);
  SetTimeouts(*t, ctx, req);
  SetCurlCallbacks(*t);
  // The host is looked up by the engine, once for each connection.
  if (streaming && h2_ != nullptr && !h2_->refused && req.method == "GET" && req.body.empty()) {
    t->h2_target = h2_;
    t->h2_fields = {{":method", "GET"},
                    {":scheme", "https"},
                    {":authority", h2_->authority},
                    {":path", h2_->path_prefix + req.path},
                    {"accept", req.accept},
                    {"user-agent", config_.user_agent}};
    if (!token->empty()) t->h2_fields.emplace_back("authorization", "Bearer " + *token);
  }

  Engine::For(*t).Add(t);
  std::weak_ptr<Transfer> weak = t;
  t->ctx_reg = ctx.OnDone([weak, ctx] {
    if (auto s = weak.lock()) Engine::For(*s).Abort(s, ctx.Err());
  });
  return t;
}

Result<HttpResponse> Transport::Do(const Context& ctx, const HttpRequest& req) {
  return Do(ctx, req, false);
}

Result<HttpResponse> Transport::Do(const Context& ctx, const HttpRequest& req, bool http1) {
  auto t = Start(ctx, req, false, http1);
  if (!t.ok()) return t.status();
  std::shared_ptr<Transfer> tr = *t;
  std::unique_lock<std::mutex> l(tr->mu);
  for (;;) {
    const size_t seen = tr->buffer.size();
    if (tr->cv.wait_for(l, kStalledAfter, [&] { return tr->done; })) break;
    // The end of an answer can be left inside libcurl's HTTP/2 layer (see
    // Engine) until more bytes arrive on the connection, and none may come
    // when nothing else is in flight. A small request on the same
    // connection brings some; its answer does not matter.
    if (!http1 && tr->head && seen > 0 && tr->buffer.size() == seen) {
      const std::string connection = tr->connection;
      l.unlock();
      Wake(connection);
      l.lock();
    }
  }
  if (!tr->error.ok()) {
    // A server may answer before it has read the whole request (an early
    // 401, 413 or 429) and reset the stream; libcurl (7.88) then loses the
    // answer of an HTTP/2 stream, failing the transfer with one code or
    // another. The server has not acted on a request it has not read whole,
    // so such a request is sent once more over HTTP/1.1, where the early
    // answer is kept. One that ran out of time is not: its bound is spent.
    const auto* d = tr->error.Find<TransportError>();
    if (!http1 && tr->body_cut_short && d != nullptr && !d->timed_out) {
      l.unlock();
      return Do(ctx, req, true);
    }
    return tr->error;
  }
  HttpResponse r;
  r.code = tr->code;
  r.content_type = tr->content_type;
  r.body = std::move(tr->buffer);
  return r;
}

void Transport::Wake(const std::string& connection) {
  // The wake-ups in flight, by connection, over every transport of the
  // process (they share connections): one at a time for each.
  static std::mutex* mu = new std::mutex;
  static auto* in_flight = new std::unordered_map<std::string, std::shared_ptr<Transfer>>;
  std::lock_guard<std::mutex> l(*mu);
  for (auto it = in_flight->begin(); it != in_flight->end();) {
    bool done;
    {
      std::lock_guard<std::mutex> tl(it->second->mu);
      done = it->second->done;
    }
    it = done ? in_flight->erase(it) : std::next(it);
  }
  if (in_flight->count(connection) != 0) return;
  // A request like any other of the client: without a token now it waits
  // for the next stall check.
  if (limiter_ && !limiter_->TryAccept()) return;
  HttpRequest wake;
  wake.path = "/version";
  wake.timeout = std::chrono::seconds(10);
  auto t = Start(Context::Background(), wake, false);
  if (t.ok()) (*in_flight)[connection] = std::move(*t);
}

Result<std::unique_ptr<HttpStream>> Transport::Stream(const Context& ctx, const HttpRequest& req) {
  auto t = Start(ctx, req, true);
  if (!t.ok()) return t.status();
  return std::unique_ptr<HttpStream>(new HttpStream(*t));
}

HttpStream::~HttpStream() { Cancel(); }

void HttpStream::Cancel() {
  {
    // What the stream holds leaves the budget now, not at the engine's
    // next turn.
    std::lock_guard<std::mutex> l(t_->mu);
    t_->released = true;
    t_->Release();
    t_->NotifyReader();
    if (t_->done) return;
  }
  Engine::For(*t_).Abort(t_, Canceled());
}

Result<int> HttpStream::WaitHead() {
  std::unique_lock<std::mutex> l(t_->mu);
  t_->cv.wait(l, [&] { return t_->head || t_->done; });
  if (t_->code == 0 && !t_->error.ok()) return t_->error;
  return t_->code;
}

void HttpStream::WhenHead(std::function<void()> ready) {
  std::lock_guard<std::mutex> l(t_->mu);
  t_->on_head = std::move(ready);
  t_->NotifyHead();
}

const std::string& HttpStream::content_type() const { return t_->content_type; }

namespace {

// Under `l` (the transfer's lock): lets a paused transfer go on, for a
// reader that needs more bytes, or one that has taken enough of them.
void ResumeTransfer(const std::shared_ptr<Transfer>& t, std::unique_lock<std::mutex>& l) {
  t->paused = false;
  l.unlock();
  Engine::For(*t).Resume(t);
  l.lock();
}

// Under `l`, after the reader took bytes.
void ResumeIfDrained(const std::shared_ptr<Transfer>& t, std::unique_lock<std::mutex>& l) {
  if (t->paused && t->Unread() < kResumeBelow && g_unread <= kUnreadBudget) {
    ResumeTransfer(t, l);
  }
}

}  // namespace

Result<std::optional<std::string>> HttpStream::ReadLine() {
  std::unique_lock<std::mutex> l(t_->mu);
  for (;;) {
    if (t_->released) return Status(Canceled());
    if (t_->HasLine()) {
      t_->reader_waits = false;
      // The pieces up to the first line break.
      size_t n = 0;
      size_t at = t_->front_pos;
      for (const std::string& piece : t_->pieces) {
        const void* nl = memchr(piece.data() + at, '\n', piece.size() - at);
        if (nl != nullptr) {
          n += static_cast<const char*>(nl) - (piece.data() + at);
          break;
        }
        n += piece.size() - at;
        at = 0;
      }
      std::string line = t_->Take(n);
      t_->Take(1);
      t_->Account();
      ResumeIfDrained(t_, l);
      return std::optional<std::string>(std::move(line));
    }
    if (t_->done) {
      t_->reader_waits = false;
      if (!t_->error.ok()) return t_->error;
      if (t_->Unread() > 0) {
        std::string rest = t_->Take(t_->Unread());
        t_->Account();
        return std::optional<std::string>(std::move(rest));
      }
      return std::optional<std::string>();
    }
    // Nothing to hand out: the transfer goes on until the line is complete
    // (or too long), or this waits for ever.
    t_->reader_waits = true;
    if (t_->paused) {
      ResumeTransfer(t_, l);
      continue;
    }
    t_->cv.wait(l);
  }
}

void HttpStream::WhenReadable(std::function<void()> ready) {
  std::unique_lock<std::mutex> l(t_->mu);
  t_->on_readable = std::move(ready);
  if (!t_->HasLine() && !t_->done && !t_->released) {
    // As a waiting ReadLine: the transfer goes on until the line is
    // complete (or too long).
    t_->reader_waits = true;
    if (t_->paused) ResumeTransfer(t_, l);
  }
  t_->NotifyReader();
}

Result<std::optional<std::string>> HttpStream::Read() {
  std::unique_lock<std::mutex> l(t_->mu);
  while (t_->Unread() == 0 && !t_->done && !t_->released) {
    t_->reader_waits = true;
    if (t_->paused) {
      ResumeTransfer(t_, l);
      continue;
    }
    t_->cv.wait(l);
  }
  t_->reader_waits = false;
  if (t_->released) return Status(Canceled());
  if (t_->Unread() == 0) {
    if (!t_->error.ok()) return t_->error;
    return std::optional<std::string>();
  }
  // The first piece, or what is left of it.
  std::string out = t_->Take(t_->pieces.front().size() - t_->front_pos);
  t_->Account();
  ResumeIfDrained(t_, l);
  return std::optional<std::string>(std::move(out));
}

Result<std::string> HttpStream::ReadAll() {
  std::string out;
  for (;;) {
    auto line = ReadLine();
    if (!line.ok()) return line.status();
    if (!line->has_value()) return out;
    if (!out.empty()) out += '\n';
    out += **line;
    if (out.size() > kMaxErrorBody) {
      return Status::Error(t_->url + ": the body of the answer is longer than " +
                           MiB(kMaxErrorBody));
    }
  }
}

}  // namespace platform::kube
