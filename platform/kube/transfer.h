#ifndef PLATFORM_KUBE_TRANSFER_H_
#define PLATFORM_KUBE_TRANSFER_H_

// The state of one HTTP exchange of the transport (transport.h), shared by
// the engine thread that drives it and the caller that reads it. Internal to
// this package: the drivers (curl_driver.h, h2_driver.h) fill it in, the
// façade (transport.cc) reads it.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/kube/metrics.h"
#include "platform/status/status.h"

namespace platform::kube {

// A stream is paused while more than kPauseAbove of it is unread, or while
// the streams of the process together hold more than kUnreadBudget unread,
// whether or not a line of it is complete (a list page is one line); it
// resumes once its reader has taken it below kResumeBelow (with the process
// under budget), or whenever its reader waits for bytes it needs: a line
// that is not complete yet, or any byte at all.
inline constexpr size_t kPauseAbove = 8 << 20;
inline constexpr size_t kResumeBelow = 1 << 20;
inline constexpr int64_t kUnreadBudget = int64_t{64} << 20;
// The longest line (one watch event) a watch takes; a longer one fails it.
inline constexpr size_t kMaxLine = 16 << 20;
// A stream's body is kept in pieces of this size, each dropped as soon as
// it is read: what a stream holds stays within its unread bytes and two
// pieces, and a Read hands the reader one piece as it is, without a copy.
inline constexpr size_t kPiece = 256 << 10;
// Bytes received and not yet read, over every stream of the process, and
// what the pieces that hold them take.
extern std::atomic<int64_t> g_unread;
extern std::atomic<int64_t> g_held;

// Life checks of quiet connections, over libcurl and HTTP/2 alike:
// keep-alive probes after 30 s without traffic, 15 s apart, and a
// connection whose peer acknowledges nothing for 45 s (probes or data) is
// closed. libcurl (7.88) sends HTTP/2 pings only for connections of its easy
// interface, not those of a multi handle.
inline constexpr long kKeepIdleSeconds = 30;
inline constexpr long kKeepIntervalSeconds = 15;
inline constexpr unsigned kUnacknowledgedMs = 45000;

// A bound in bytes as messages give it.
std::string MiB(size_t bytes);

struct H2Target;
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

// Ends a transfer with `err` (OK: its answer is complete), once: wakes its
// reader and calls what it was given to call.
void FinishTransfer(Transfer* t, Status err);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_TRANSFER_H_
