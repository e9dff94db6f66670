#include "platform/kube/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/kube/errors.h"
#include "platform/kube/metrics.h"
#include "platform/kube/proxy.h"
#include "platform/kube/resolver.h"
#include "platform/thread/name.h"
#include "platform/tls/client_context.h"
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

// A stream is paused while more than kPauseAbove of it is unread, or while
// the streams of the process together hold more than kUnreadBudget unread,
// whether or not a line of it is complete (a list page is one line); it
// resumes once its reader has taken it below kResumeBelow (with the process
// under budget), or whenever its reader waits for bytes it needs: a line
// that is not complete yet, or any byte at all.
constexpr size_t kPauseAbove = 8 << 20;
constexpr size_t kResumeBelow = 1 << 20;
constexpr int64_t kUnreadBudget = int64_t{64} << 20;
// The longest line (one watch event) a watch takes; a longer one fails it.
constexpr size_t kMaxLine = 16 << 20;
// A stream's body is kept in pieces of this size, each dropped as soon as
// it is read: what a stream holds stays within its unread bytes and two
// pieces, and a Read hands the reader one piece as it is, without a copy.
constexpr size_t kPiece = 256 << 10;
// Bytes received and not yet read, over every stream of the process, and
// what the pieces that hold them take.
std::atomic<int64_t> g_unread{0};
std::atomic<int64_t> g_held{0};

// Life checks of quiet connections: keep-alive probes after 30 s without
// traffic, 15 s apart, and a connection whose peer acknowledges nothing for
// 45 s (probes or data) is closed. libcurl (7.88) sends HTTP/2 pings only
// for connections of its easy interface, not those of a multi handle.
constexpr long kKeepIdleSeconds = 30;
constexpr long kKeepIntervalSeconds = 15;
constexpr unsigned kUnacknowledgedMs = 45000;

int SetSocketOptions(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    unsigned ms = kUnacknowledgedMs;
    // Best effort: without it the keep-alive probes still run.
    (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }
  return CURL_SOCKOPT_OK;
}

// How long an answer that has begun may bring nothing before the transport
// brings traffic to its connection (see Transport::Do).
constexpr std::chrono::seconds kStalledAfter{1};

// What libcurl's HTTP/2 layer reads from a connection at once (7.88), and
// the receive buffer of an answer: room for one such read and for its head.
constexpr long kConnectionReadSize = 32 << 10;
constexpr long kReceiveBufferSize = 2 * kConnectionReadSize;

// Streams over HTTP/2: what the server may send a stream ahead of its
// reader (beyond the pause bound above, a paused stream holds at most this
// much more), and what it may send the connection, whose window is given
// back as bytes arrive (each stream's bytes are bounded by its own window).
// At most this many streams share a connection, the API server's own limit
// by default.
constexpr uint32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr size_t kStreamsPerConnection = 100;
constexpr std::chrono::seconds kConnectTimeout{30};
// A connection tries the server's next address when an attempt fails, or
// when this passes without its answer (the attempts before go on).
constexpr std::chrono::milliseconds kNextAddressDelay{300};
// A connection that has carried no stream this long is closed.
constexpr std::chrono::seconds kIdleConnection{90};
// A server's SETTINGS are its first frame, sent as soon as its handshake
// is done; a connection without them this long after its own is given up.
constexpr std::chrono::seconds kSettingsWait{5};

// A bound in bytes as messages give it.
std::string MiB(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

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

struct H2Conn;

// One HTTP exchange, shared by the engine thread and the caller.
class Transfer {
 public:
  // Under mu: counts the exchange once, by the code it has now.
  void RecordOnce() {
    if (recorded) return;
    recorded = true;
    RecordRequest(method, host, code == 0 && cancelled ? kCancelledCode : code,
                  std::chrono::steady_clock::now() - started);
  }

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
    Release();
  }

  // Under mu: the bytes received and not yet read.
  size_t Unread() const { return received - consumed; }
  // Under mu: the reader has a complete line to take.
  bool HasLine() const { return last_nl != std::string::npos && last_nl >= consumed; }
  // Under mu: calls the reader's WhenReadable callback once ReadLine would
  // not wait. It only queues its reader's step, so running it under the
  // lock (on the engine's thread, mostly) holds up nothing.
  void NotifyReader() {
    if (!on_readable || !(HasLine() || done || released)) return;
    std::function<void()> f = std::move(on_readable);
    on_readable = nullptr;
    f();
  }
  // Under mu: calls the WhenHead callback once WaitHead would not wait, and
  // for an answer outside 2xx ReadAll either. Such a body is bounded (see
  // kMaxErrorBody) and read whole, so it is taken in without a pause.
  void NotifyHead() {
    if (!on_head || !head) return;
    if (!done && (code < 200 || code > 299)) {
      reader_waits = true;
      return;
    }
    std::function<void()> f = std::move(on_head);
    on_head = nullptr;
    f();
  }
  // Under mu: appends a stream's bytes to its pieces.
  void Append(const char* data, size_t n) {
    while (n > 0) {
      if (pieces.empty() || pieces.back().size() == pieces.back().capacity()) {
        pieces.emplace_back();
        pieces.back().reserve(kPiece);
        held += static_cast<int64_t>(pieces.back().capacity());
      }
      std::string& back = pieces.back();
      const size_t take = std::min(n, back.capacity() - back.size());
      back.append(data, take);
      data += take;
      n -= take;
    }
  }
  // Under mu: takes in a stream's bytes once the line they go on (the one
  // they end, if they end one) is within the line bound; on an error takes
  // nothing. Sets *ends_line when the bytes end a line.
  Status TakeIn(const char* data, size_t n, bool* ends_line) {
    const size_t line_start = HasLine() ? last_nl + 1 : consumed;
    const void* first_nl = n > 0 ? memchr(data, '\n', n) : nullptr;
    const size_t line_part = first_nl ? static_cast<const char*>(first_nl) - data : n;
    if (received - line_start + line_part > kMaxLine) {
      return Status::Error(url + ": a line of the stream is longer than " + MiB(kMaxLine));
    }
    *ends_line = first_nl != nullptr;
    if (*ends_line) {
      const void* nl = memrchr(data, '\n', n);
      last_nl = received + (static_cast<const char*>(nl) - data);
    }
    received += n;
    Append(data, n);
    Account();
    return {};
  }
  // Under mu: drops the front piece, read whole.
  void PopPiece() {
    held -= static_cast<int64_t>(pieces.front().capacity());
    pieces.pop_front();
    front_pos = 0;
  }
  // Under mu: the next `n` unread bytes (n <= Unread()), taken.
  std::string Take(size_t n) {
    std::string out;
    if (front_pos == 0 && !pieces.empty() && pieces.front().size() == n) {
      out = std::move(pieces.front());
      held -= static_cast<int64_t>(out.capacity());
      pieces.pop_front();
    } else {
      out.reserve(n);
      while (out.size() < n) {
        std::string& front = pieces.front();
        const size_t take = std::min(n - out.size(), front.size() - front_pos);
        out.append(front, front_pos, take);
        front_pos += take;
        if (front_pos == front.size()) PopPiece();
      }
    }
    consumed += n;
    return out;
  }
  // Under mu: brings this stream's shares of g_unread and g_held up to date.
  void Account() {
    if (!streaming) return;
    const auto unread = static_cast<int64_t>(Unread());
    g_unread += unread - counted;
    counted = unread;
    g_held += held - counted_held;
    counted_held = held;
  }
  // Under mu (or in the destructor): drops what the stream holds and its
  // shares of the process's budget.
  void Release() {
    pieces.clear();
    front_pos = 0;
    held = 0;
    consumed = received;
    g_unread -= counted;
    counted = 0;
    g_held -= counted_held;
    counted_held = 0;
  }

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string request_body;
  std::string url;
  std::string connect_to_entry;
  curl_slist* connect_to = nullptr;
  bool streaming = false;
  // The largest body taken in of a 2xx answer (0: no bound); error answers
  // have kMaxErrorBody.
  size_t max_body = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool head = false;
  int code = 0;
  // The exchange ended because its caller cancelled it.
  bool cancelled = false;
  std::string content_type;
  // Requests: the body so far.
  std::string buffer;
  // Streams: the body's unread bytes, from `front_pos` of the first piece.
  std::deque<std::string> pieces;
  size_t front_pos = 0;
  // The body's bytes so far, read or not, and (streams) those read.
  size_t received = 0;
  size_t consumed = 0;
  // The connection of the answer (its addresses), once the head is in.
  std::string connection;
  // Streams: where in the body the last line break is (npos: none); what
  // the pieces take; this stream's shares of g_unread and g_held.
  size_t last_nl = std::string::npos;
  int64_t held = 0;
  int64_t counted = 0;
  int64_t counted_held = 0;
  // Streams: the reader stopped; what still arrives is refused.
  bool released = false;
  // Streams: the reader waits for bytes it needs (see kPauseAbove).
  bool reader_waits = false;
  // Streams: what WhenReadable was given, until it is called.
  std::function<void()> on_readable;
  // Streams: what WhenHead was given, until it is called.
  std::function<void()> on_head;
  // Why the transfer was failed from inside a callback, when it was.
  Status failure;
  // Whether the request went out and its body was not sent whole (known
  // once done).
  bool body_cut_short = false;
  bool paused = false;
  bool done = false;
  Status error;
  // What the request metrics name it by, when it began, and whether it has
  // been counted (a stream at its head, a request at its end).
  std::string method;
  std::string host;
  std::chrono::steady_clock::time_point started;
  bool recorded = false;
  DoneRegistration ctx_reg;
  Context ctx = Context::Background();

  // Streams with an idle bound; touched by the engine thread only. The
  // stream fails once `idle_deadline` passes while it is not paused; every
  // byte taken in, and every resume, moves it `idle` on.
  std::chrono::steady_clock::duration idle{0};
  std::chrono::steady_clock::time_point idle_deadline;

  // Streams over HTTP/2: where to and the request's header fields. On the
  // engine thread only: the connection, the
  // stream's id (-1 while it waits for its connection), the bytes taken in
  // whose window is not given back yet (while the stream is paused), and the
  // head's fields as they arrive.
  std::shared_ptr<H2Target> h2_target;
  std::vector<std::pair<std::string, std::string>> h2_fields;
  H2Conn* h2 = nullptr;
  int32_t h2_id = -1;
  size_t h2_owed = 0;
  int h2_status = 0;
  std::string h2_content_type;
  // On the engine thread only: how often the server turned the stream away
  // unprocessed, and the connection that did so last.
  int h2_refusals = 0;
  uint64_t h2_refused_on = 0;
};

namespace {

// A descriptor owned: closed with its owner.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) close(fd_);
  }
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// One HTTP/2 connection of the streams' engine, and the streams it carries;
// touched by the engine thread only.
struct H2Conn {
  enum State { kResolving, kConnecting, kHandshaking, kReady };

  H2Conn() = default;
  H2Conn(const H2Conn&) = delete;
  H2Conn& operator=(const H2Conn&) = delete;
  ~H2Conn() {
    if (session != nullptr) nghttp2_session_del(session);
    if (ssl != nullptr) SSL_free(ssl);
  }

  // The streams it carries and waits to carry.
  size_t Load() const { return streams.size() + waiting.size(); }

  uint64_t serial = 0;
  std::shared_ptr<H2Target> target;
  OwnedFd fd;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  State state = kResolving;
  // While connecting: the server's addresses in the order to try them, the
  // next one, the attempts under way (each in the epoll set as the
  // connection), when the next address is due, and each address that failed
  // with why. The attempt that connects first becomes `fd`.
  struct Attempt {
    OwnedFd fd;
    size_t address = 0;
  };
  std::vector<SocketAddress> addresses;
  size_t next_address = 0;
  std::vector<Attempt> attempts;
  std::optional<std::chrono::steady_clock::time_point> next_attempt;
  std::vector<std::string> tried;
  // Until when connecting and the TLS handshake may take.
  std::chrono::steady_clock::time_point connect_deadline;
  // Since when it has carried no stream, once ready.
  std::optional<std::chrono::steady_clock::time_point> idle_since;
  // Until when the server's first SETTINGS may take, once ready.
  std::chrono::steady_clock::time_point settings_deadline;
  // The epoll events asked for now.
  uint32_t events = 0;
  // Frames not yet written, from `out_pos`.
  std::string out;
  size_t out_pos = 0;
  // Streams waiting for the connection to be ready (or for the server's
  // first SETTINGS), and those open by id.
  std::vector<std::shared_ptr<Transfer>> waiting;
  std::unordered_map<int32_t, std::shared_ptr<Transfer>> streams;
  // The server's first SETTINGS are in: its limit of streams is known.
  bool settled = false;
  // The server sent GOAWAY: no new streams; those above `goaway_last` it
  // did not process.
  bool goaway = false;
  int32_t goaway_last = 0;
  // Bytes of DATA taken in whose connection window is not given back yet.
  size_t conn_owed = 0;
  // Its addresses, as Transfer::connection gives them.
  std::string name;
};

namespace {

// Idle deadlines of streams, earliest first. A stream has at most one entry;
// an entry whose stream's deadline has moved on since it was queued is queued
// again at the new deadline when it comes up, so bytes that arrive cost no
// work here.
class IdleTimers {
 public:
  using Clock = std::chrono::steady_clock;

  void Add(const std::shared_ptr<Transfer>& t) {
    if (heap_.size() >= sweep_at_) Sweep();
    heap_.push_back({t->idle_deadline, t});
    std::push_heap(heap_.begin(), heap_.end(), Later());
  }
  // The earliest deadline queued, if any.
  std::optional<Clock::time_point> Next() const {
    if (heap_.empty()) return std::nullopt;
    return heap_.front().at;
  }
  // Takes every entry due at `now`; `expired` is called for each stream
  // still alive whose deadline has passed while it is not paused. A paused
  // stream is not checked: its deadline starts afresh.
  template <typename F>
  void Expire(Clock::time_point now, F expired) {
    while (!heap_.empty() && heap_.front().at <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), Later());
      Entry e = std::move(heap_.back());
      heap_.pop_back();
      std::shared_ptr<Transfer> t = e.t.lock();
      if (!t) continue;
      bool paused;
      {
        std::lock_guard<std::mutex> l(t->mu);
        if (t->done) continue;
        paused = t->paused;
      }
      if (paused) t->idle_deadline = now + t->idle;
      if (t->idle_deadline > now) {
        heap_.push_back({t->idle_deadline, t});
        std::push_heap(heap_.begin(), heap_.end(), Later());
        continue;
      }
      expired(t);
    }
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::weak_ptr<Transfer> t;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.at > b.at; }
  };
  static constexpr size_t kMinSweep = 256;

  // Drops the entries of streams gone. A stream that ended leaves its entry
  // until its idle deadline (90 s for a watch), the weak reference keeping
  // the stream's memory (one block with its count): watches started and
  // stopped at a fast pace would hold all of theirs. Swept once the entries
  // have doubled since the last sweep: each entry pays a constant share, and
  // at most twice the live ones (or kMinSweep) are held.
  void Sweep() {
    std::erase_if(heap_, [](const Entry& e) { return e.t.expired(); });
    std::make_heap(heap_.begin(), heap_.end(), Later());
    if (heap_.capacity() > 4 * heap_.size() + kMinSweep) heap_.shrink_to_fit();
    sweep_at_ = std::max(kMinSweep, 2 * heap_.size());
  }

  // A heap on `at`, the earliest first (Later).
  std::vector<Entry> heap_;
  // The size at which the next Add sweeps.
  size_t sweep_at_ = kMinSweep;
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

// A process-wide curl multi loop. There are two, each with its connections
// of its own: one for requests, which share HTTP/2 connections, and one for
// streams (watches, lists read item by item), on HTTP/2 connections of
// their own or each on an HTTP/1.1 connection (see below). Kept apart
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
// given back only as its reader keeps up (see kStreamWindow), and a
// connection's as its bytes arrive, so a paused stream stops only itself.
// Where the server refuses HTTP/2 (its TLS handshake does not select "h2")
// the streams take HTTP/1.1 connections through libcurl, as do all of them
// behind a proxy.
class Engine {
 public:
  using Clock = std::chrono::steady_clock;

  static Engine& For(const Transfer& t) {
    return t.streaming ? Instance<true>() : Instance<false>();
  }

  void Add(std::shared_ptr<Transfer> t) {
    Post([this, t] {
      if (t->idle > Clock::duration::zero()) {
        t->idle_deadline = Clock::now() + t->idle;
        idle_.Add(t);
      }
      if (t->h2_target != nullptr && !t->h2_target->refused) {
        AddH2(t);
        return;
      }
      AddToCurl(t);
    });
  }

  // Ends a transfer early with `why`.
  void Abort(const std::shared_ptr<Transfer>& t, Status why) {
    Post([this, t, why] { Drop(t, why); });
  }

  void Resume(const std::shared_ptr<Transfer>& t) {
    Post([this, t] {
      if (t->h2 != nullptr) {
        ResumeH2(t);
        return;
      }
      if (!active_.count(t->easy)) return;
      // The idle bound starts afresh for a resumed stream.
      t->idle_deadline = Clock::now() + t->idle;
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
    });
  }

  static void Finish(Transfer* t, Status err) {
    std::lock_guard<std::mutex> l(t->mu);
    if (t->done) return;
    t->done = true;
    // Its caller gave up (a deadline is a failure to answer in time).
    t->cancelled = err.Is(Canceled());
    t->error = std::move(err);
    t->head = true;
    t->RecordOnce();
    t->cv.notify_all();
    t->NotifyHead();
    t->NotifyReader();
  }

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

  explicit Engine(bool streams) : streams_(streams) {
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
    thread_ = std::thread([this] {
      platform::thread::SetThreadName(streams_ ? "kube-streams" : "kube-requests");
      streams_ ? SocketLoop() : Loop();
    });
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    resolver_.Stop();
  }

  void Post(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> l(mu_);
      queue_.push_back(std::move(f));
    }
    Wake();
  }

  void Wake() {
    if (!streams_) {
      curl_multi_wakeup(multi_);
      return;
    }
    const uint64_t one = 1;
    // A full counter already wakes the loop.
    (void)!write(wake_.get(), &one, sizeof one);
  }

  // Runs what was posted; false once the engine stops.
  bool RunPosted() {
    std::deque<std::function<void()>> q;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stop_) return false;
      q.swap(queue_);
    }
    for (auto& f : q) f();
    return true;
  }

  void Drop(const std::shared_ptr<Transfer>& t, const Status& why) {
    if (refused_.erase(t.get()) != 0) {
      Finish(t.get(), why);
      return;
    }
    if (t->h2 != nullptr) {
      DropH2(t, why);
      return;
    }
    auto it = active_.find(t->easy);
    if (it == active_.end()) return;
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(it);
    Finish(t.get(), why);
  }

  void Loop() {
    for (;;) {
      if (!RunPosted()) break;
      int running = 0;
      curl_multi_perform(multi_, &running);
      ReadDone();
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    Shutdown();
  }

  // libcurl's sockets and their wanted events, in the epoll set.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* ud, void*) {
    auto* self = static_cast<Engine*>(ud);
    if (what == CURL_POLL_REMOVE) {
      // Already gone when libcurl closed it first.
      (void)epoll_ctl(self->epoll_.get(), EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = s;
    if (epoll_ctl(self->epoll_.get(), EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
      (void)epoll_ctl(self->epoll_.get(), EPOLL_CTL_ADD, s, &ev);
    }
    return 0;
  }

  // libcurl's one timer for all its transfers: -1 stops it.
  static int OnTimer(CURLM*, long ms, void* ud) {
    auto* self = static_cast<Engine*>(ud);
    if (ms < 0) {
      self->curl_timer_.reset();
    } else {
      self->curl_timer_ = Clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }

  void SocketLoop() {
    int running = 0;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wake_.get();
    (void)epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &wake);
    std::array<epoll_event, 64> events;
    for (;;) {
      if (!RunPosted()) break;
      Clock::time_point now = Clock::now();
      if (curl_timer_ && *curl_timer_ <= now) {
        curl_timer_.reset();
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      idle_.Expire(now, [&](const std::shared_ptr<Transfer>& t) { Drop(t, IdleError(*t)); });
      std::optional<Clock::time_point> connecting = ExpireH2(now);
      ReadDone();
      // Sleeps until a socket is ready, something is posted, or the
      // earliest of libcurl's timer, the idle deadlines and those of the
      // connections being made.
      std::optional<Clock::time_point> until = curl_timer_;
      if (auto next = idle_.Next(); next && (!until || *next < *until)) until = next;
      if (connecting && (!until || *connecting < *until)) until = connecting;
      int wait_ms = -1;
      if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
        wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
      }
      const int n = epoll_wait(epoll_.get(), events.data(), events.size(), wait_ms);
      for (int i = 0; i < n; ++i) {
        if ((events[i].data.u64 & kH2Tag) != 0) {
          OnH2Event(events[i].data.u64 & ~kH2Tag, events[i].events);
          continue;
        }
        const int fd = events[i].data.fd;
        if (fd == wake_.get()) {
          uint64_t count;
          (void)!read(wake_.get(), &count, sizeof count);
          continue;
        }
        const uint32_t got = events[i].events;
        int mask = 0;
        if (got & EPOLLIN) mask |= CURL_CSELECT_IN;
        if (got & EPOLLOUT) mask |= CURL_CSELECT_OUT;
        if (got & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
        curl_multi_socket_action(multi_, fd, mask, &running);
      }
      ReadDone();
    }
    Shutdown();
  }

  // Finishes every transfer libcurl has done with.
  void ReadDone() {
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
      Finish(t.get(), err);
    }
  }

  void Shutdown() {
    for (auto& [e, t] : active_) {
      curl_multi_remove_handle(multi_, e);
      Finish(t.get(), Status::Error("transport shut down"));
    }
    active_.clear();
    for (auto& [serial, c] : h2_conns_) {
      for (auto& t : c->waiting) Finish(t.get(), Status::Error("transport shut down"));
      for (auto& [id, t] : c->streams) Finish(t.get(), Status::Error("transport shut down"));
    }
    h2_conns_.clear();
    for (auto& [raw, t] : refused_) Finish(t.get(), Status::Error("transport shut down"));
    refused_.clear();
  }

  // A transfer over libcurl.
  void AddToCurl(const std::shared_ptr<Transfer>& t) {
    t->h2 = nullptr;
    t->h2_id = -1;
    CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
    if (rc != CURLM_OK) {
      Finish(t.get(), Status::Error(std::string("adding transfer: ") + curl_multi_strerror(rc)));
      return;
    }
    active_[t->easy] = t;
  }

  // HTTP/2 streams. Epoll entries of their connections carry kH2Tag and the
  // connection's serial; libcurl's carry their descriptor.
  static constexpr uint64_t kH2Tag = uint64_t{1} << 63;
  // How often a stream is sent at most while the server turns it away
  // unprocessed (REFUSED_STREAM, or above the last stream of its GOAWAY).
  static constexpr int kH2Attempts = 5;

  // A stream on a connection of its target with room for it (other than
  // the one numbered `avoid`), or on a new one; over libcurl when no
  // connection can be begun.
  void AddH2(const std::shared_ptr<Transfer>& t, uint64_t avoid = 0) {
    // A connection whose SETTINGS are not in yet is expected to take what
    // another one to the same server was allowed.
    size_t expected = kStreamsPerConnection;
    for (auto& [serial, conn] : h2_conns_) {
      if (conn->target == t->h2_target && conn->settled) {
        expected = std::min(expected, Limit(*conn));
      }
    }
    H2Conn* c = nullptr;
    for (auto& [serial, conn] : h2_conns_) {
      if (conn->target == t->h2_target && !conn->goaway && serial != avoid &&
          conn->Load() < (conn->settled ? Limit(*conn) : expected)) {
        c = conn.get();
        break;
      }
    }
    if (c == nullptr) c = OpenH2(*t);
    if (c == nullptr) {
      AddToCurl(t);
      return;
    }
    t->h2 = c;
    c->waiting.push_back(t);
    if (c->state != H2Conn::kReady) return;
    SubmitWaiting(c);
    FlushH2(c);
  }

  // The streams a connection whose SETTINGS are in may carry: the server's
  // limit, when lower than ours.
  static size_t Limit(const H2Conn& c) {
    return std::min<size_t>(
        kStreamsPerConnection,
        nghttp2_session_get_remote_settings(c.session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
  }

  // Sends the streams waiting on a ready connection as far as the server
  // allows: one until its first SETTINGS are in, since a stream beyond a
  // limit not known yet would be refused; then up to its limit. Those
  // beyond it, and all of them after GOAWAY, go on another connection.
  void SubmitWaiting(H2Conn* c) {
    if (c->waiting.empty()) return;
    std::vector<std::shared_ptr<Transfer>> waiting;
    waiting.swap(c->waiting);
    std::vector<std::shared_ptr<Transfer>> elsewhere;
    for (auto& t : waiting) {
      const size_t room = c->goaway ? 0 : c->settled ? Limit(*c) : 1;
      if (c->streams.size() < room) {
        SubmitH2(*c, t);
      } else if (c->settled || c->goaway) {
        elsewhere.push_back(std::move(t));
      } else {
        c->waiting.push_back(std::move(t));
      }
    }
    for (auto& t : elsewhere) AddH2(t);
  }

  // A stream the server turned away without processing it: sent again, on
  // another connection, unless it has been turned away kH2Attempts times.
  // Posted, so that nothing runs inside the session's callbacks.
  void Refused(std::shared_ptr<Transfer> t, const H2Conn& c, int32_t id) {
    if (++t->h2_refusals >= kH2Attempts) {
      auto d = std::make_shared<TransportError>();
      d->curl_code = CURLE_HTTP2_STREAM;
      const std::string last = c.goaway && id > c.goaway_last
                                   ? "GOAWAY with last stream " + std::to_string(c.goaway_last)
                                   : "REFUSED_STREAM";
      Finish(t.get(), Status::Error(t->url + ": the server refused the stream " +
                                        std::to_string(t->h2_refusals) +
                                        " times before processing it (last: " + last + ")",
                                    d));
      return;
    }
    t->h2_refused_on = c.serial;
    Transfer* raw = t.get();
    refused_[raw] = std::move(t);
    Post([this, raw] {
      auto it = refused_.find(raw);
      // Dropped meanwhile.
      if (it == refused_.end()) return;
      std::shared_ptr<Transfer> again = std::move(it->second);
      refused_.erase(it);
      again->h2_id = -1;
      again->h2_owed = 0;
      again->h2_status = 0;
      again->h2_content_type.clear();
      if (again->h2_target->refused) {
        AddToCurl(again);
        return;
      }
      AddH2(again, again->h2_refused_on);
    });
  }

  // Begins a connection for the target of `t`: its host is looked up off
  // this thread (once for the connection, whatever streams it carries),
  // then its addresses are tried (see DialNext).
  H2Conn* OpenH2(const Transfer& t) {
    auto c = std::make_unique<H2Conn>();
    c->serial = next_serial_++;
    c->target = t.h2_target;
    c->connect_deadline = Clock::now() + kConnectTimeout;
    H2Conn* raw = c.get();
    h2_conns_[c->serial] = std::move(c);
    const uint64_t serial = raw->serial;
    resolver_.Resolve(raw->target->connect_host, raw->target->port,
                      [this, serial](Result<std::vector<SocketAddress>> found) {
                        Post([this, serial, found = std::move(found)] { Resolved(serial, found); });
                      });
    return raw;
  }

  // The lookup of a connection's host is done. Without an address its
  // streams go over libcurl, which reports the name as it does for
  // requests.
  void Resolved(uint64_t serial, const Result<std::vector<SocketAddress>>& found) {
    auto it = h2_conns_.find(serial);
    if (it == h2_conns_.end()) return;
    H2Conn* c = it->second.get();
    if (!found.ok()) {
      CloseH2(c, "");
      return;
    }
    c->addresses = *found;
    c->state = H2Conn::kConnecting;
    DialNext(c);
  }

  // Begins an attempt to the next address of a connection, as libcurl and
  // other clients do (both families, the next address after a short delay
  // or a failure, the first to connect taken). Without an address left and
  // with none under way the connection fails, naming every address tried;
  // false then.
  bool DialNext(H2Conn* c) {
    c->next_attempt.reset();
    while (c->next_address < c->addresses.size()) {
      const size_t index = c->next_address++;
      const SocketAddress& a = c->addresses[index];
      OwnedFd fd(socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (fd.get() < 0) {
        c->tried.push_back(a.ToString() + " (" + std::strerror(errno) + ")");
        continue;
      }
      const int on = 1;
      const int idle = kKeepIdleSeconds;
      const int interval = kKeepIntervalSeconds;
      const unsigned unacknowledged = kUnacknowledgedMs;
      // Best effort, as for libcurl's connections (SetSocketOptions).
      (void)setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
      (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledged,
                       sizeof unacknowledged);
      (void)setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.len) != 0 &&
          errno != EINPROGRESS) {
        c->tried.push_back(a.ToString() + " (" + std::strerror(errno) + ")");
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u64 = kH2Tag | c->serial;
      (void)epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev);
      c->attempts.push_back({std::move(fd), index});
      if (c->next_address < c->addresses.size()) c->next_attempt = Clock::now() + kNextAddressDelay;
      return true;
    }
    if (!c->attempts.empty()) return true;
    FailConnectingH2(c, CURLE_COULDNT_CONNECT);
    return false;
  }

  // The attempts of a connection that have an answer: the first connected
  // one becomes the connection (the others are dropped); a failed one is
  // noted, and the next address tried at once.
  void Connecting(H2Conn* c) {
    bool failed = false;
    for (size_t i = 0; i < c->attempts.size();) {
      pollfd p{c->attempts[i].fd.get(), POLLOUT, 0};
      if (poll(&p, 1, 0) != 1 || p.revents == 0) {
        ++i;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0 && (p.revents & (POLLERR | POLLHUP)) != 0) err = ECONNRESET;
      if (err == 0) {
        c->fd = std::move(c->attempts[i].fd);
        c->events = EPOLLOUT;
        c->attempts.clear();
        c->next_attempt.reset();
        StartTls(c);
        return;
      }
      c->tried.push_back(c->addresses[c->attempts[i].address].ToString() + " (" +
                         std::strerror(err) + ")");
      c->attempts.erase(c->attempts.begin() + static_cast<ptrdiff_t>(i));
      failed = true;
    }
    if (failed) DialNext(c);
  }

  void WatchH2(H2Conn* c, uint32_t events) {
    if (c->events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = kH2Tag | c->serial;
    const int op = c->events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    (void)epoll_ctl(epoll_.get(), op, c->fd.get(), &ev);
    c->events = events;
  }

  // Ends a connection: its streams fail with `why`, those still waiting for
  // it go over libcurl.
  void CloseH2(H2Conn* c, const std::string& why) {
    auto owned = std::move(h2_conns_[c->serial]);
    h2_conns_.erase(c->serial);
    (void)epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
    for (auto& t : c->waiting) AddToCurl(t);
    for (auto& [id, t] : c->streams) {
      t->h2 = nullptr;
      Finish(t.get(), ConnectionError(*t, CURLE_RECV_ERROR, why));
    }
  }

  // Ends a connection that could not be made: its streams fail as libcurl
  // fails them (`code` one of its codes), rather than trying once more, with
  // the addresses tried and what became of each.
  void FailConnectingH2(H2Conn* c, CURLcode code) {
    std::vector<std::shared_ptr<Transfer>> waiting;
    waiting.swap(c->waiting);
    std::string msg = curl_easy_strerror(code);
    if (code == CURLE_COULDNT_CONNECT) msg = "connection refused (" + msg + ")";
    std::vector<std::string> tried = c->tried;
    for (const H2Conn::Attempt& a : c->attempts) {
      tried.push_back(c->addresses[a.address].ToString() + " (no answer)");
    }
    for (size_t i = 0; i < tried.size(); ++i) msg += (i == 0 ? ": tried " : ", ") + tried[i];
    CloseH2(c, "");
    for (auto& t : waiting) {
      t->h2 = nullptr;
      Finish(t.get(), ConnectionError(*t, code, msg));
    }
  }

  // A transport failure as ReadDone words libcurl's.
  static Status ConnectionError(const Transfer& t, CURLcode code, const std::string& why) {
    auto d = std::make_shared<TransportError>();
    d->curl_code = code;
    d->connection_refused = code == CURLE_COULDNT_CONNECT;
    d->timed_out = code == CURLE_OPERATION_TIMEDOUT;
    return Status::Error(t.url + ": " + why, d);
  }

  // Closes connections not made in time (their streams fail as timed out),
  // those idle for kIdleConnection, and those whose server sent no SETTINGS
  // within kSettingsWait; the earliest deadline of the rest. Nothing of the
  // server's is read before its SETTINGS, so such a connection carries
  // nothing: its stream fails saying so, those it held go over libcurl, and
  // so does every stream to the server from then on.
  std::optional<Clock::time_point> ExpireH2(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    std::vector<H2Conn*> late;
    std::vector<uint64_t> dial;
    for (auto& [serial, c] : h2_conns_) {
      Clock::time_point deadline = c->connect_deadline;
      if (c->state == H2Conn::kConnecting && c->next_attempt) {
        if (*c->next_attempt <= now) {
          dial.push_back(serial);
        } else if (!next || *c->next_attempt < *next) {
          next = c->next_attempt;
        }
      }
      if (c->state == H2Conn::kReady && !c->settled) {
        deadline = c->settings_deadline;
      } else if (c->state == H2Conn::kReady) {
        if (c->Load() > 0) {
          c->idle_since.reset();
          continue;
        }
        if (!c->idle_since) c->idle_since = now;
        deadline = *c->idle_since + kIdleConnection;
      }
      if (deadline <= now) {
        late.push_back(c.get());
      } else if (!next || deadline < *next) {
        next = deadline;
      }
    }
    for (H2Conn* c : late) {
      if (c->state == H2Conn::kReady && !c->settled) {
        c->target->refused = true;
        CloseH2(c, "the server sent no HTTP/2 SETTINGS within " +
                       std::to_string(kSettingsWait.count()) + " s of the TLS handshake");
      } else if (c->state == H2Conn::kReady) {
        CloseH2(c, "connection closed");
      } else {
        FailConnectingH2(c, CURLE_OPERATION_TIMEDOUT);
      }
    }
    for (uint64_t serial : dial) {
      auto it = h2_conns_.find(serial);
      if (it == h2_conns_.end()) continue;
      DialNext(it->second.get());
      if (it = h2_conns_.find(serial); it != h2_conns_.end() && it->second->next_attempt &&
                                       (!next || *it->second->next_attempt < *next)) {
        next = it->second->next_attempt;
      }
    }
    return next;
  }

  void OnH2Event(uint64_t serial, uint32_t events) {
    auto it = h2_conns_.find(serial);
    if (it == h2_conns_.end()) return;
    H2Conn* c = it->second.get();
    switch (c->state) {
      case H2Conn::kResolving:
        return;
      case H2Conn::kConnecting:
        Connecting(c);
        return;
      case H2Conn::kHandshaking:
        Handshake(c);
        return;
      case H2Conn::kReady:
        if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 && !ReadH2(c)) return;
        FlushH2(c);
        return;
    }
  }

  void StartTls(H2Conn* c) {
    const H2Target& target = *c->target;
    c->ssl = SSL_new(target.ctx);
    if (c->ssl == nullptr || SSL_set_fd(c->ssl, c->fd.get()) != 1) {
      CloseH2(c, "TLS set-up failed");
      return;
    }
    if (!target.name_is_address) SSL_set_tlsext_host_name(c->ssl, target.name.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl);
    if (target.name_is_address) {
      X509_VERIFY_PARAM_set1_ip_asc(param, target.name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, target.name.c_str(), 0);
    }
    SSL_set_connect_state(c->ssl);
    c->state = H2Conn::kHandshaking;
    Handshake(c);
  }

  void Handshake(H2Conn* c) {
    ERR_clear_error();
    const int r = SSL_do_handshake(c->ssl);
    if (r == 1) {
      const unsigned char* proto = nullptr;
      unsigned int n = 0;
      SSL_get0_alpn_selected(c->ssl, &proto, &n);
      if (n == 2 && std::memcmp(proto, "h2", 2) == 0) {
        ReadyH2(c);
        return;
      }
      c->target->refused = true;
      CloseH2(c, "the server did not take HTTP/2");
      return;
    }
    const int err = SSL_get_error(c->ssl, r);
    if (err == SSL_ERROR_WANT_READ) {
      WatchH2(c, EPOLLIN);
      return;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      WatchH2(c, EPOLLOUT);
      return;
    }
    // A server that takes no protocol we offer says so with an alert; any
    // other failure is for libcurl to find and report.
    if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL) {
      c->target->refused = true;
    }
    ERR_clear_error();
    CloseH2(c, "TLS handshake failed");
  }

  void ReadyH2(H2Conn* c) {
    c->state = H2Conn::kReady;
    c->settings_deadline = Clock::now() + kSettingsWait;
    c->name = ConnectionName(c->fd.get());
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Windows are given back by hand (see ReadH2 and ResumeH2).
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // Until the server's first SETTINGS say how many it takes, one.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1);
    const int rv = nghttp2_session_client_new2(&c->session, H2Callbacks(), c, opt);
    nghttp2_option_del(opt);
    if (rv != 0) {
      c->session = nullptr;
      CloseH2(c, "HTTP/2 set-up failed");
      return;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    SubmitWaiting(c);
    // The handshake may have read the server's first frames already.
    if (!ReadH2(c)) return;
    FlushH2(c);
  }

  // "local-remote" addresses of a connected socket.
  static std::string ConnectionName(int fd) {
    auto text = [](const sockaddr_storage& a) {
      char host[INET6_ADDRSTRLEN] = "";
      int port = 0;
      if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
      } else if (a.ss_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
        port = ntohs(in->sin6_port);
      }
      return std::string(host) + ":" + std::to_string(port);
    };
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    return text(local) + "-" + text(peer);
  }

  void SubmitH2(H2Conn& c, const std::shared_ptr<Transfer>& t) {
    std::vector<nghttp2_nv> nva;
    nva.reserve(t->h2_fields.size());
    for (auto& [name, value] : t->h2_fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                     reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    const int32_t id =
        nghttp2_submit_request(c.session, nullptr, nva.data(), nva.size(), nullptr, t.get());
    if (id < 0) {
      t->h2 = nullptr;
      Finish(t.get(), Status::Error(t->url + ": HTTP/2 request: " + nghttp2_strerror(id)));
      return;
    }
    t->h2 = &c;
    t->h2_id = id;
    c.streams[id] = t;
    std::lock_guard<std::mutex> l(t->mu);
    t->connection = c.name;
  }

  // Reads what the connection has; false when it ended.
  bool ReadH2(H2Conn* c) {
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(c->ssl, read_buffer_.data(), static_cast<int>(read_buffer_.size()));
      if (n > 0) {
        const ssize_t rv =
            nghttp2_session_mem_recv(c->session, read_buffer_.data(), static_cast<size_t>(n));
        if (rv < 0) {
          CloseH2(c, std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(rv)));
          return false;
        }
        continue;
      }
      const int err = SSL_get_error(c->ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
      ERR_clear_error();
      CloseH2(c, "the connection to the server was closed");
      return false;
    }
    // The connection's window comes back at once: every stream's bytes are
    // bounded by its own window. A stream's comes back unless it is paused.
    if (c->conn_owed > 0) {
      nghttp2_session_consume_connection(c->session, c->conn_owed);
      c->conn_owed = 0;
    }
    for (auto& [id, t] : c->streams) {
      if (t->h2_owed == 0) continue;
      bool paused;
      {
        std::lock_guard<std::mutex> l(t->mu);
        paused = t->paused;
      }
      if (!paused) {
        nghttp2_session_consume_stream(c->session, id, t->h2_owed);
        t->h2_owed = 0;
      }
    }
    // The server's SETTINGS or GOAWAY may have come.
    SubmitWaiting(c);
    return true;
  }

  // Writes the frames nghttp2 has; false when the connection ended.
  bool FlushH2(H2Conn* c) {
    for (;;) {
      if (c->out_pos == c->out.size()) {
        c->out.clear();
        c->out_pos = 0;
        const uint8_t* data = nullptr;
        ssize_t n;
        while (c->out.size() < (64 << 10) &&
               (n = nghttp2_session_mem_send(c->session, &data)) > 0) {
          c->out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        }
        if (c->out.empty()) break;
      }
      ERR_clear_error();
      const int n = SSL_write(c->ssl, c->out.data() + c->out_pos,
                              static_cast<int>(c->out.size() - c->out_pos));
      if (n > 0) {
        c->out_pos += static_cast<size_t>(n);
        continue;
      }
      const int err = SSL_get_error(c->ssl, n);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        WatchH2(c, EPOLLIN | EPOLLOUT);
        return true;
      }
      ERR_clear_error();
      CloseH2(c, "writing to the server failed");
      return false;
    }
    WatchH2(c, EPOLLIN);
    // After GOAWAY, once its last stream is done.
    if (c->streams.empty() && !nghttp2_session_want_read(c->session) &&
        !nghttp2_session_want_write(c->session)) {
      CloseH2(c, "the server closed the connection");
      return false;
    }
    return true;
  }

  // Gives a resumed stream's window back.
  void ResumeH2(const std::shared_ptr<Transfer>& t) {
    H2Conn* c = t->h2;
    if (t->h2_id < 0) return;
    t->idle_deadline = Clock::now() + t->idle;
    {
      std::lock_guard<std::mutex> l(t->mu);
      if (t->paused) return;
    }
    if (t->h2_owed == 0) return;
    nghttp2_session_consume_stream(c->session, t->h2_id, t->h2_owed);
    t->h2_owed = 0;
    FlushH2(c);
  }

  // Ends a stream early: the server is told to stop it.
  void DropH2(const std::shared_ptr<Transfer>& t, const Status& why) {
    H2Conn* c = t->h2;
    t->h2 = nullptr;
    if (t->h2_id < 0) {
      c->waiting.erase(std::remove(c->waiting.begin(), c->waiting.end(), t), c->waiting.end());
      Finish(t.get(), why);
      return;
    }
    nghttp2_session_set_stream_user_data(c->session, t->h2_id, nullptr);
    nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, t->h2_id, NGHTTP2_CANCEL);
    c->streams.erase(t->h2_id);
    Finish(t.get(), why);
    FlushH2(c);
  }

  static nghttp2_session_callbacks* H2Callbacks() {
    static nghttp2_session_callbacks* callbacks = [] {
      nghttp2_session_callbacks* cb = nullptr;
      nghttp2_session_callbacks_new(&cb);
      nghttp2_session_callbacks_set_on_header_callback(cb, OnH2Header);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnH2Frame);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnH2Data);
      nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnH2Close);
      return cb;
    }();
    return callbacks;
  }

  static Transfer* StreamOf(nghttp2_session* s, int32_t id) {
    return static_cast<Transfer*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int OnH2Header(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name,
                        size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    Transfer* t = StreamOf(s, frame->hd.stream_id);
    if (t == nullptr) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      t->h2_status = v.size() == 3 ? std::atoi(std::string(v).c_str()) : 0;
    } else if (n == "content-type") {
      t->h2_content_type = v;
    }
    return 0;
  }

  static int OnH2Frame(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      c->settled = true;
      return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c->goaway = true;
      c->goaway_last = frame->goaway.last_stream_id;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS || (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) == 0) {
      return 0;
    }
    Transfer* t = StreamOf(s, frame->hd.stream_id);
    // Interim answers (1xx) are followed by the real head.
    if (t == nullptr || t->h2_status < 200) return 0;
    std::lock_guard<std::mutex> l(t->mu);
    if (t->head) return 0;
    t->code = t->h2_status;
    t->content_type = t->h2_content_type;
    t->head = true;
    if (t->idle.count() > 0) t->idle_deadline = Clock::now() + t->idle;
    t->RecordOnce();
    t->cv.notify_all();
    t->NotifyHead();
    return 0;
  }

  // A stream's bytes, taken as OnData takes libcurl's. They are always
  // taken in (the server sent no more than the stream's window allowed);
  // a stream over the pause bound keeps its window until it resumes.
  static int OnH2Data(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t n,
                      void* ud) {
    static_cast<H2Conn*>(ud)->conn_owed += n;
    Transfer* t = StreamOf(s, id);
    if (t == nullptr) return 0;
    const char* ptr = reinterpret_cast<const char*>(data);
    std::lock_guard<std::mutex> l(t->mu);
    if (!t->failure.ok()) return 0;
    auto fail = [&](Status why) {
      t->failure = std::move(why);
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    };
    const bool failed = t->code < 200 || t->code > 299;
    if (failed && t->received + n > kMaxErrorBody) {
      return fail(Status::Error(t->url + ": the body of the answer (HTTP " +
                                std::to_string(t->code) + ") is longer than " +
                                MiB(kMaxErrorBody)));
    }
    if (t->released) return fail(Canceled());
    bool ends_line = false;
    if (Status taken = t->TakeIn(ptr, n, &ends_line); !taken.ok()) return fail(std::move(taken));
    t->h2_owed += n;
    if (!t->reader_waits && (t->Unread() > kPauseAbove || g_unread > kUnreadBudget)) {
      t->paused = true;
    }
    t->cv.notify_all();
    if (ends_line) t->NotifyReader();
    if (t->idle.count() > 0) t->idle_deadline = Clock::now() + t->idle;
    return 0;
  }

  static int OnH2Close(nghttp2_session* s, int32_t id, uint32_t code, void* ud) {
    Transfer* raw = StreamOf(s, id);
    if (raw == nullptr) return 0;
    nghttp2_session_set_stream_user_data(s, id, nullptr);
    auto* c = static_cast<H2Conn*>(ud);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    std::shared_ptr<Transfer> t = std::move(it->second);
    c->streams.erase(it);
    t->h2 = nullptr;
    Status err;
    bool untouched;
    bool head;
    {
      std::lock_guard<std::mutex> l(t->mu);
      err = t->failure;
      head = t->head;
      untouched = !t->head && t->received == 0 && !t->released;
    }
    // Not processed by the server, and nothing of it reached the caller:
    // another connection may take it.
    if (err.ok() && code == NGHTTP2_REFUSED_STREAM && untouched) {
      For(*t).Refused(std::move(t), *c, id);
      return 0;
    }
    if (err.ok() && code != NGHTTP2_NO_ERROR) {
      auto d = std::make_shared<TransportError>();
      d->curl_code = CURLE_HTTP2_STREAM;
      err = Status::Error(
          t->url + ": the server reset the stream (" + nghttp2_http2_strerror(code) + ")", d);
    } else if (err.ok() && !head) {
      err = Status::Error(t->url + ": the stream ended before its answer's head");
    }
    Finish(t.get(), err);
    return 0;
  }

  const bool streams_;
  CURLM* multi_ = nullptr;
  // The streams' loop: its epoll set, the descriptor that wakes it, and when
  // libcurl's timer is due.
  OwnedFd epoll_{epoll_create1(EPOLL_CLOEXEC)};
  OwnedFd wake_{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::optional<Clock::time_point> curl_timer_;
  IdleTimers idle_;
  // Looks up the hosts of new HTTP/2 connections.
  Resolver resolver_;
  std::thread thread_;
  std::mutex mu_;
  bool stop_ = false;
  std::deque<std::function<void()>> queue_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  // HTTP/2 connections of the streams by serial, and what they read into.
  std::unordered_map<uint64_t, std::unique_ptr<H2Conn>> h2_conns_;
  uint64_t next_serial_ = 1;
  // Streams turned away unprocessed, until they are sent again.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> refused_;
  std::vector<uint8_t> read_buffer_ = std::vector<uint8_t>(64 << 10);
};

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

// The HTTP version, the connection's sharing and the socket's options.
void SetConnection(CURL* e, bool streaming, bool http1) {
  if (streaming) {
    // Where a stream does not go over HTTP/2 (see Engine): a connection of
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
    // An answer's end is stranded the same way (see Engine) when a single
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

// The TLS parts of `c`, by which every connection of a transport is set up.
platform::tls::ClientTlsOptions TlsOptions(const ClientConfig& c) {
  platform::tls::ClientTlsOptions o;
  o.ca_pem = c.ca_data;
  o.cert_pem = c.cert_data;
  o.key_pem = c.key_data;
  o.skip_verify = c.insecure_skip_tls_verify;
  return o;
}

// The TLS policy, the server's check and the client certificate of `c`,
// whose parts Transport::New has checked by the rule of NewH2Context.
void SetTls(CURL* e, const ClientConfig& c) {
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

// The TLS settings of `c` for streams over HTTP/2 (libcurl's for the rest
// are set by SetTls from the same parts).
Result<platform::tls::SslCtxPtr> NewH2Context(const ClientConfig& c) {
  auto ctx = platform::tls::NewClientContext(TlsOptions(c));
  if (!ctx.ok()) return ctx.status();
  SSL_CTX_set_mode(ctx->get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // "h2" alone: a server that would choose HTTP/1.1 refuses, and the
  // streams go to libcurl.
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  if (SSL_CTX_set_alpn_protos(ctx->get(), kAlpn, sizeof kAlpn) != 0) {
    ERR_clear_error();
    return Status::Error("tls: cannot offer h2");
  }
  return ctx;
}

// The TLS settings of NewH2Context, shared by the transports of every
// configuration with the same roots and key pair: the key's decoding takes
// a millisecond or more, and start-up makes dozens of clients of one
// configuration. Each caller owns a reference; null when NewH2Context fails
// (Transport::New has refused bad parts already), which leaves the streams
// to libcurl.
SSL_CTX* SharedH2Context(const ClientConfig& c) {
  struct Entry {
    bool insecure;
    std::string ca;
    std::string cert;
    std::string key;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx;
    bool Matches(const ClientConfig& c) const {
      return insecure == c.insecure_skip_tls_verify && ca == c.ca_data && cert == c.cert_data &&
             key == c.key_data;
    }
  };
  // The configurations of a process are few; a bound keeps a caller that
  // makes many from growing it.
  constexpr size_t kMaxEntries = 8;
  static std::mutex mu;
  static std::deque<Entry> cache;
  {
    std::lock_guard<std::mutex> l(mu);
    for (const Entry& e : cache) {
      if (e.Matches(c) && SSL_CTX_up_ref(e.ctx.get()) == 1) return e.ctx.get();
    }
  }
  auto made = NewH2Context(c);
  if (!made.ok()) return nullptr;
  SSL_CTX* ctx = made->release();
  if (SSL_CTX_up_ref(ctx) != 1) return ctx;
  std::lock_guard<std::mutex> l(mu);
  if (cache.size() >= kMaxEntries) cache.pop_front();
  cache.push_back(
      {c.insecure_skip_tls_verify, c.ca_data, c.cert_data, c.key_data, {ctx, &SSL_CTX_free}});
  return ctx;
}

// Where the streams of `url` go over HTTP/2: over TLS without a proxy only.
std::shared_ptr<H2Target> NewH2Target(const ClientConfig& c, const std::string& url) {
  if (url.rfind("https://", 0) != 0 || !ProxyForRequest(url).empty()) return nullptr;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return nullptr;
  }
  char* h = nullptr;
  char* p = nullptr;
  char* path = nullptr;
  curl_url_get(u, CURLUPART_HOST, &h, 0);
  curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT);
  curl_url_get(u, CURLUPART_PATH, &path, 0);
  const std::string host = h ? h : "";
  const std::string port = p ? p : "443";
  std::string prefix = path ? path : "";
  curl_free(h);
  curl_free(p);
  curl_free(path);
  curl_url_cleanup(u);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (host.empty()) return nullptr;
  auto t = std::make_shared<H2Target>();
  t->connect_host = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  t->port = port;
  t->name = c.tls_server_name.empty() ? t->connect_host : c.tls_server_name;
  in6_addr scratch;
  t->name_is_address = inet_pton(AF_INET, t->name.c_str(), &scratch) == 1 ||
                       inet_pton(AF_INET6, t->name.c_str(), &scratch) == 1;
  t->authority =
      (c.tls_server_name.empty() ? host : c.tls_server_name) + (port == "443" ? "" : ":" + port);
  t->path_prefix = prefix;
  t->ctx = SharedH2Context(c);
  if (t->ctx == nullptr) return nullptr;
  return t;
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
  if (Status st = platform::tls::CheckClientTlsOptions(TlsOptions(c)); !st.ok()) return st;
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
  SetConnection(e, streaming, http1);
  SetProxy(e, t->url);
  if (!connect_to_.empty()) {
    t->connect_to = curl_slist_append(nullptr, connect_to_.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
  }
  SetTls(e, config_);
  SetHeaders(*t, req, config_.user_agent, *token);
  SetMethod(*t, req);
  SetTimeouts(*t, ctx, req);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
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
