#include "agent/pkg/event/stream/stream.h"

#include <prometheus/counter.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/pkg/event/stream/replay.h"
#include "platform/backoff/jitter.h"
#include "platform/kube/gojson.h"
#include "platform/rpc/call.h"
#include "platform/thread/close_on_done.h"

namespace agent::pkg::event::stream {
namespace {

using extension_framework::pkg::pelagon::GrpcClientConn;
using platform::Result;
using platform::Status;

// Requests a verification finds refused alone before the service has taken
// any: past this it is taken to refuse everything, and the check stops.
constexpr size_t kMaxSuspectsUnjudged = 8;

// The longest pause between flushes that leave the replay unwritten.
constexpr Duration kMaxFlushPause = std::chrono::seconds(30);

// An error the stream itself produces when it has nothing to send on.
Status NoStream() { return Status::Error("no open stream"); }

class EventStream : public Stream {
 public:
  EventStream(const platform::Context& ctx, platform::log_::Logger log,
              std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> auth_client,
              std::shared_ptr<extension_framework::pkg::pelagon::PelagonContext> pelagon_ctx,
              std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth_ctx,
              extension_framework::pkg::pelagon::ConnConfig conn_cfg, StreamOptions opts)
      : log_(log.WithField("sub-component", "event-stream")),
        auth_client_(std::move(auth_client)),
        pelagon_ctx_(std::move(pelagon_ctx)),
        auth_ctx_(std::move(auth_ctx)),
        conn_cfg_(conn_cfg),
        ctx_(ctx),
        opts_(std::move(opts)),
        replay_(opts_.replay_bytes) {
    auto [stop, cancel] = platform::WithCancel(ctx_);
    stop_ = stop;
    cancel_stop_ = cancel;
    if (!opts_.conn_init_backoff_factory) {
      opts_.conn_init_backoff_factory = platform::backoff::NewFactory(kDefaultConnInitBackoff);
    }
    if (!opts_.stream_init_backoff_factory) {
      opts_.stream_init_backoff_factory = platform::backoff::NewFactory(kDefaultStreamInitBackoff);
    }
    if (!opts_.send_backoff_factory) {
      opts_.send_backoff_factory = platform::backoff::NewFactory(kDefaultSendBackoff);
    }
    if (!opts_.reconnect_backoff_factory) {
      opts_.reconnect_backoff_factory = platform::backoff::NewFactory(kDefaultReconnectBackoff);
    }
    if (!opts_.ingest_client_factory) {
      opts_.ingest_client_factory = [](std::shared_ptr<grpc::Channel> ch) {
        return std::unique_ptr<ingest::Ingest::StubInterface>(ingest::Ingest::NewStub(ch));
      };
    }
    if (opts_.metrics_registry != nullptr) {
      // Every stream of the process shares the family (the registry merges
      // a second registration of the same name).
      replay_dropped_ = &prometheus::BuildCounter()
                             .Name(kReplayDroppedMetric)
                             .Help(
                                 "Requests dropped from an event stream's replay: the control "
                                 "plane refused them on a stream of their own")
                             .Register(*opts_.metrics_registry)
                             .Add({{"component", opts_.component}});
    }
  }

  ~EventStream() override { Close(); }

  Status Open() {
    watchdog_ = std::thread([this] { WatchWrites(); });
    flush_pause_ = opts_.quiet_flush;
    if (opts_.quiet_flush > Duration::zero()) flusher_ = std::thread([this] { FlushWhenQuiet(); });
    if (Status st = ConnInit(stop_); !st.ok()) return st;
    return StreamInit();
  }

  Status Send(const ingest::PutEventsRequest& req) override {
    return Send(platform::Context::Background(), req);
  }

  Status Send(const platform::Context& ctx, const ingest::PutEventsRequest& req) override {
    return Send(ctx, req, std::string());
  }

  Status Send(const platform::Context& ctx, const ingest::PutEventsRequest& req,
              const std::string& identity) override {
    std::lock_guard<std::timed_mutex> send(send_mu_);
    if (stop_.Done()) return Status::Error("event stream closed");
    if (ctx.Done()) return ctx.Err();
    current_kept_ = false;
    // The usual case: one write, and no back-off to set up for it.
    Status failed = Attempt(stop_, req, identity);
    if (failed.ok()) {
      KeepCurrent(req, identity);
      return failed;
    }
    // Every wait from here ends with Close or with the caller's context.
    auto child = platform::WithCancel(stop_);
    const platform::Context op = child.first;
    const platform::CancelFunc cancel_op = child.second;
    auto caller_done = ctx.OnDone(cancel_op);
    auto policy = opts_.send_backoff_factory();
    bool first = true;
    Status s = platform::backoff::Retry(op, *policy, [&]() -> Status {
      // The first round is the write that just failed.
      Status err = first ? failed : Attempt(op, req, identity);
      first = false;
      if (err.ok()) return err;
      auto policy = opts_.reconnect_backoff_factory();
      Status rerr = platform::backoff::Retry(op, *policy, [&] { return Reconnect(op); });
      if (!rerr.ok()) {
        log_.Errorf("reconnect error returned %s", rerr.message().c_str());
        return rerr;
      }
      log_.Info("successfully reconnected... ");
      return err;
    });
    cancel_op();
    // Kept even when every attempt failed: the control plane may be down
    // or busy, and the request is then written first once it takes events
    // again (a deletion would otherwise be lost for good).
    KeepCurrent(req, identity);
    if (!s.ok()) MarkUnsent();
    if (!s.ok() && ctx.Done() && !stop_.Done()) return ctx.Err();
    return s;
  }

  void Close() override {
    std::call_once(close_once_, [this] {
      // Ends every wait of a running Send (back-off, reconnect pause, dial).
      cancel_stop_();
      std::unique_lock<std::timed_mutex> send(send_mu_, std::defer_lock);
      if (!send.try_lock_for(opts_.close_timeout)) {
        // A Send blocked in a write: cut the call so that it returns.
        CancelCall();
        send.lock();
      }
      StreamClose();
      ConnClose();
      {
        std::lock_guard<std::mutex> l(fmu_);
        fstop_ = true;
      }
      fcv_.notify_all();
      // It only ever tries send_mu_, so it leaves while this holds it.
      if (flusher_.joinable()) flusher_.join();
      {
        std::lock_guard<std::mutex> l(wmu_);
        wstop_ = true;
      }
      wcv_.notify_all();
      if (watchdog_.joinable()) watchdog_.join();
    });
  }

 private:
  // One write. A failed write only says that the call is over; its status
  // comes from Finish. The outcome counts as the end of the stream (EOF)
  // unless the status is Canceled, the one code that says this side ended
  // the call (the agent's own context or Close). Every status the service or
  // the transport set, OK included, is the stream's end: the component
  // restarts its work on EOF and stops the process on anything else, and a
  // service going away must not stop the process. Under send_mu_.
  Status SendOnce(const ingest::PutEventsRequest& req) {
    Status err;
    grpc::ClientWriterInterface<ingest::PutEventsRequest>* writer = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (writer_ != nullptr && !finished_) writer = writer_.get();
    }
    if (writer == nullptr) {
      err = NoStream();
      log_.WithError(err).Error("error while sending event");
      return err;
    }
    const uint64_t write = BeginWrite();
    const bool written = writer->Write(req);
    const bool timed_out = EndWrite(write);
    if (written && !timed_out) {
      MarkWritten();
      return Status();
    }
    grpc::Status st = writer->Finish();
    {
      std::lock_guard<std::mutex> l(mu_);
      finished_ = true;
    }
    // A stall or this side's own cut says nothing about the requests.
    if (!timed_out && !stop_.Done()) ++ends_;
    if (timed_out) {
      err = WriteTimeout("event write made no progress within ", opts_.write_timeout);
      log_.WithError(err).Error("error while sending event");
      return err;
    }
    if (st.error_code() == grpc::StatusCode::CANCELLED) {
      err = platform::rpc::FromGrpc(st);
      log_.WithError(err).Error("received canceled while sending event");
      return err;
    }
    log_.WithError(platform::rpc::EndOfStream())
        .WithField("grpc.code", platform::rpc::CodeName(st.error_code()))
        .Error("received EOF error while sending event");
    return platform::rpc::EndOfStream();
  }

  // A time-out error: "<what><d>ms".
  static Status WriteTimeout(const std::string& what, Duration d) {
    return Status::Error(
        what + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) +
            "ms",
        std::make_shared<WriteTimeoutError>());
  }

  // Marks the start of a write for the watchdog; returns its number. Only
  // an idle watchdog is woken: one that waits for a deadline finds the
  // later deadline of this write when it wakes, so a stream of quick writes
  // costs no wake-up per write.
  uint64_t BeginWrite() {
    std::lock_guard<std::mutex> l(wmu_);
    write_deadline_ = std::chrono::steady_clock::now() + opts_.write_timeout;
    write_timed_out_ = false;
    if (watchdog_idle_) wcv_.notify_all();
    return ++write_seq_;
  }

  // Marks the end of write `n`; true when the watchdog cut it.
  bool EndWrite(uint64_t n) {
    std::lock_guard<std::mutex> l(wmu_);
    write_deadline_.reset();
    return write_timed_out_ && write_seq_ == n;
  }

  // Cuts the call of a write that outlives its deadline, so that the
  // blocked Write returns. The deadline looked at is always that of the
  // write in progress.
  void WatchWrites() {
    std::unique_lock<std::mutex> l(wmu_);
    while (!wstop_) {
      if (!write_deadline_) {
        watchdog_idle_ = true;
        wcv_.wait(l);
        watchdog_idle_ = false;
        continue;
      }
      const auto deadline = *write_deadline_;
      if (std::chrono::steady_clock::now() < deadline) {
        wcv_.wait_until(l, deadline);
        continue;
      }
      write_timed_out_ = true;
      write_deadline_.reset();
      l.unlock();
      CancelCall();
      l.lock();
    }
  }

  Status ConnInit(const platform::Context& ctx) {
    auto conn = pelagon_ctx_->GetConnection(ctx);
    if (!conn.ok()) {
      log_.WithError(conn.status()).Error("init connection");
      return conn.status();
    }
    std::lock_guard<std::mutex> l(mu_);
    conn_ = *conn;
    return Status();
  }

  Status StreamInit() {
    auto decorated = auth_ctx_->GetPelagonAuthContext(ctx_, *auth_client_);
    if (!decorated.ok()) {
      return Status::Wrap("error getting auth context for sync agent, ", decorated.status());
    }
    std::shared_ptr<grpc::Channel> ch;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (conn_ != nullptr) ch = conn_->Channel();
    }
    if (ch == nullptr) return Status::Wrap("error starting streaming client, ", NoStream());
    auto stub = opts_.ingest_client_factory(ch);
    auto call = std::make_unique<platform::rpc::BoundClientContext>(*decorated);
    if (!call->status().ok())
      return Status::Wrap("error starting streaming client, ", call->status());
    auto resp = std::make_unique<ingest::PutEventsResponse>();
    std::unique_ptr<grpc::ClientWriterInterface<ingest::PutEventsRequest>> writer =
        stub->PutEvents(call->get(), resp.get());
    if (writer == nullptr) {
      return Status::Wrap("error starting streaming client, ", Status::Error("no stream"));
    }
    std::lock_guard<std::mutex> l(mu_);
    // A call's parts go before the context and the stub they use.
    writer_.reset();
    resp_.reset();
    call_.reset();
    stub_ = std::move(stub);
    call_ = std::move(call);
    resp_ = std::move(resp);
    writer_ = std::move(writer);
    finished_ = false;
    fresh_ = true;
    {
      std::lock_guard<std::mutex> f(fmu_);
      written_ = false;
    }
    return Status();
  }

  // Half-closes the current stream and waits, at most closeTimeout, for the
  // service's answer.
  void StreamClose() {
    grpc::ClientWriterInterface<ingest::PutEventsRequest>* writer = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (writer_ == nullptr || finished_) return;
      writer = writer_.get();
    }
    auto [late, answered] =
        platform::WithTimeout(platform::Context::Background(), opts_.close_timeout);
    platform::thread::CloseOnDone cut_off(late, [this] { CancelCall(); });
    writer->WritesDone();
    grpc::Status st = writer->Finish();
    cut_off.Stop();
    answered();
    {
      std::lock_guard<std::mutex> l(mu_);
      finished_ = true;
    }
    if (!st.ok()) log_.WithError(platform::rpc::FromGrpc(st)).Error("error from response");
  }

  void ConnClose() {
    std::shared_ptr<GrpcClientConn> conn;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The stub holds the channel; drop it with the connection.
      writer_.reset();
      call_.reset();
      stub_.reset();
      conn = conn_;
    }
    if (conn == nullptr) return;
    if (Status st = conn->Close(); !st.ok()) log_.WithError(st).Error("close connection");
  }

  void CancelCall() {
    std::lock_guard<std::mutex> l(mu_);
    if (call_ != nullptr) call_->get()->TryCancel();
  }

  // Reopens the connection and the stream; the next attempt writes the
  // replay buffer on it first.
  Status Reconnect(const platform::Context& op) {
    StreamClose();
    ConnClose();
    const auto pause = std::chrono::duration_cast<Duration>(opts_.reconnect_pause_max *
                                                            platform::backoff::Uniform());
    if (op.WaitFor(pause)) return op.Err();

    auto conn_policy = opts_.conn_init_backoff_factory();
    if (Status st = platform::backoff::Retry(op, *conn_policy, [&] { return ConnInit(op); });
        !st.ok()) {
      log_.WithError(st).Error("reconnect");
      return st;
    }
    auto stream_policy = opts_.stream_init_backoff_factory();
    if (Status st = platform::backoff::Retry(op, *stream_policy, [&] { return StreamInit(); });
        !st.ok()) {
      log_.WithError(st).Error("reconnect to stream");
      return st;
    }
    replay_pending_ = !replay_.empty();
    // With nothing to replay, no kept request can be ending the streams.
    if (replay_.empty()) ends_ = 0;
    return Status();
  }

  // One send attempt: the replay buffer first when the stream is new
  // (verified once the streams keep ending), then the request. Under
  // send_mu_.
  Status Attempt(const platform::Context& op, const ingest::PutEventsRequest& req,
                 const std::string& identity) {
    if (replay_pending_ && ends_ >= opts_.replay_max_ends && !current_kept_) {
      // Verified with the rest: it may be the one the service takes, which
      // tells a refused request from a service that takes nothing, or the
      // one it refuses.
      Keep(req, identity);
      current_kept_ = true;
    }
    const bool replaying = replay_pending_;
    if (Status st = CatchUp(op); !st.ok()) return st;
    fresh_ = false;
    // Kept, it went out with the replay (or was dropped as refused).
    if (current_kept_ && replaying) return Status();
    return SendOnce(req);
  }

  // Writes the replay on the stream just opened when it is still to be
  // written; once the streams keep ending (replay_max_ends) it is verified
  // first, then written once more. Under send_mu_.
  Status CatchUp(const platform::Context& op) {
    if (!replay_pending_) return Status();
    if (ends_ >= opts_.replay_max_ends) {
      if (Status st = Verify(op); !st.ok()) return st;
    }
    if (Status st = Replay(op); !st.ok()) return st;
    replay_pending_ = false;
    return Status();
  }

  // Keeps the request Send was given unless Attempt kept it already.
  // Under send_mu_.
  void KeepCurrent(const ingest::PutEventsRequest& req, const std::string& identity) {
    if (!current_kept_) Keep(req, identity);
    current_kept_ = false;
  }

  // Remembers a request written on the current stream. Under send_mu_.
  void Keep(const ingest::PutEventsRequest& req, const std::string& identity) {
    if (control_ && !control_key_.empty() && ReplayKey(req.event(), identity) == control_key_) {
      control_.reset();
    }
    replay_.Add(req, next_seq_++, identity);
  }

  // What a stream of its own got: the service took every request on it;
  // ended it in a way that may be about one of them; or gave no answer
  // within close_timeout, or answered OK before it could have read them
  // all.
  enum class Answer { kTaken, kRefused, kUnanswered };

  // The statuses that say the service cannot take events now (down, busy,
  // over a quota, not letting this caller in, failing inside, or the call
  // cut), never that it refuses one: a stream ended with one proves nothing
  // against the requests on it.
  static bool SaysNothing(grpc::StatusCode code) {
    switch (code) {
      case grpc::StatusCode::UNAVAILABLE:
      case grpc::StatusCode::DEADLINE_EXCEEDED:
      case grpc::StatusCode::RESOURCE_EXHAUSTED:
      case grpc::StatusCode::UNAUTHENTICATED:
      case grpc::StatusCode::PERMISSION_DENIED:
      case grpc::StatusCode::INTERNAL:
      case grpc::StatusCode::ABORTED:
      case grpc::StatusCode::CANCELLED:
        return true;
      default:
        return false;
    }
  }

  // The state of one verification.
  struct Check {
    // The numbers of the replay's requests, oldest first.
    std::vector<uint64_t> seqs;
    // The largest group tried on one stream: halved when a group gets no
    // answer in time.
    size_t max_group = 0;
    // A request refused on a stream, to be judged; `tried`: on a stream of
    // its own.
    struct Suspect {
      size_t i;
      bool tried;
    };
    std::vector<Suspect> suspects;
    // The control went on a stream of its own in this verification.
    bool control_sent = false;
  };

  // Writes the replay on streams of their own, each closed and its answer
  // awaited (see replay_max_ends): the service's answer is the one thing
  // that tells which requests it refuses. Groups go in the order written;
  // a refused group is halved, and so is one left unanswered (a slow
  // service answers a smaller one in time); a request refused alone is
  // judged against the control (Judge). What the service takes stays in the
  // replay and is written once more after the check, since an OK answer
  // does not show that it read every request. An error (a status that says
  // nothing about the requests, a stream not opened or cut, no control to
  // judge by) leaves the rest for the next attempt, which verifies again.
  // Holds only the requests' numbers: each group is parsed from the replay
  // as it is written. Under send_mu_.
  Status Verify(const platform::Context& op) {
    Check check;
    check.seqs = replay_.Numbers();
    check.max_group = check.seqs.size();
    log_.WithField("streamEnds", ends_)
        .Infof("verifying %zu replayed events on streams of their own", check.seqs.size());
    Result<bool> done = Deliver(op, check, 0, check.seqs.size(), false);
    if (!done.ok()) return done.status();
    if (Status st = Judge(op, check); !st.ok()) return st;
    ends_ = 0;
    if (fresh_) return Status();
    if (Status st = StreamInit(); !st.ok()) {
      log_.WithError(st).Error("error while sending event");
      return platform::rpc::EndOfStream();
    }
    return Status();
  }

  // Delivers the requests seqs[lo, hi), halving a group whose stream is
  // refused or unanswered, and notes each request refused alone as a
  // suspect. `failed`: a stream of just these is known to be refused (its
  // other half went through). True when a stream of all of them was
  // refused. Recursion depth is log2 of the replay's size. Under send_mu_.
  Result<bool> Deliver(const platform::Context& op, Check& c, size_t lo, size_t hi, bool failed) {
    if (lo == hi) return false;
    const size_t n = hi - lo;
    const size_t mid = lo + n / 2;
    if (!failed) {
      if (n > c.max_group) return Split(op, c, lo, mid, hi);
      Result<Answer> a = Group(op, c.seqs[lo], c.seqs[hi - 1]);
      if (!a.ok()) return a.status();
      if (*a == Answer::kTaken) {
        NoteControl(c.seqs[hi - 1]);
        return false;
      }
      if (*a == Answer::kUnanswered) {
        if (n == 1) return NoAnswer();
        c.max_group = n - n / 2;
        return Split(op, c, lo, mid, hi);
      }
      // Halving is worth its streams only while the service takes events:
      // the control says so once a verification, before the first split.
      if (control_ && !c.control_sent) {
        if (Status st = Control(op); !st.ok()) return st;
        c.control_sent = true;
      }
    }
    if (n == 1) {
      // Refusals alone, and nothing taken to judge them by: a service that
      // takes no event, not one that refuses these.
      if (!control_ && c.suspects.size() >= kMaxSuspectsUnjudged) {
        log_.Error("error while sending event: the service takes none of the replayed events");
        return platform::rpc::EndOfStream();
      }
      c.suspects.push_back({lo, !failed});
      return true;
    }
    Result<bool> first = Deliver(op, c, lo, mid, false);
    if (!first.ok()) return first.status();
    // When the first half went through whole, the refused one is in the
    // second: halved at once. A guess that is wrong costs streams, never a
    // request: each one is judged before it is dropped.
    Result<bool> second = Deliver(op, c, mid, hi, !*first);
    if (!second.ok()) return second.status();
    return true;
  }

  // Both halves of seqs[lo, hi), each tried whole; true when a stream of
  // either was refused. Under send_mu_.
  Result<bool> Split(const platform::Context& op, Check& c, size_t lo, size_t mid, size_t hi) {
    Result<bool> first = Deliver(op, c, lo, mid, false);
    if (!first.ok()) return first.status();
    Result<bool> second = Deliver(op, c, mid, hi, false);
    if (!second.ok()) return second.status();
    return *first || *second;
  }

  // Judges each suspect: it is dropped only when its own stream is refused
  // twice with the control taken on a stream in between, so that the
  // service takes events and it is this one that it refuses. An empty
  // stream would not do: a service whose store is down, or that applies a
  // quota or a per-event authorisation, answers that OK. Without a control,
  // or with the control not taken, nothing is dropped. Under send_mu_.
  Status Judge(const platform::Context& op, const Check& c) {
    for (const Check::Suspect& s : c.suspects) {
      const uint64_t seq = c.seqs[s.i];
      bool taken = false;
      for (int round = s.tried ? 1 : 0; round < 2 && !taken; ++round) {
        if (round == 1) {
          if (Status st = Control(op); !st.ok()) return st;
        }
        Result<Answer> a = Group(op, seq, seq);
        if (!a.ok()) return a.status();
        if (*a == Answer::kUnanswered) return NoAnswer();
        if (*a == Answer::kTaken) {
          taken = true;
          NoteControl(seq);
        }
      }
      if (taken) continue;
      std::optional<ingest::PutEventsRequest> dropped = replay_.Take(seq);
      if (dropped) LogDropped(*dropped);
      if (replay_dropped_ != nullptr) replay_dropped_->Increment();
    }
    return Status();
  }

  // Makes the request numbered `seq`, which the service took, the control.
  // Under send_mu_.
  void NoteControl(uint64_t seq) {
    ingest::PutEventsRequest req;
    std::string key;
    if (!replay_.Get(seq, &req, &key)) return;
    control_ = std::move(req);
    control_key_ = std::move(key);
  }

  // Sends the control on a stream of its own: OK when the service took it.
  // Under send_mu_.
  Status Control(const platform::Context& op) {
    if (!control_) {
      log_.Error("error while sending event: no event the service took to judge a refusal by");
      return platform::rpc::EndOfStream();
    }
    Result<Answer> a = OwnStream(op, [&](const WriteFn& write) { (void)write(*control_); });
    if (!a.ok()) return a.status();
    if (*a != Answer::kTaken) {
      log_.Error("error while sending event: the service refuses an event it took before");
      return platform::rpc::EndOfStream();
    }
    return Status();
  }

  // The time-out error of a stream left unanswered.
  Status NoAnswer() {
    Status err = WriteTimeout("no answer to a closed event stream within ", opts_.close_timeout);
    log_.WithError(err).Error("error while sending event");
    return err;
  }

  // Writes one request; false once a write failed. Stops the writes of a
  // stream of its own.
  using WriteFn = std::function<bool(const ingest::PutEventsRequest&)>;

  // The replay's requests numbered `first` to `last` on a stream of their
  // own. Under send_mu_.
  Result<Answer> Group(const platform::Context& op, uint64_t first, uint64_t last) {
    return OwnStream(op, [&](const WriteFn& write) {
      (void)replay_.ForEachIn(first, last, [&](const ingest::PutEventsRequest& req, uint64_t) {
        return write(req) ? Status() : NoStream();
      });
    });
  }

  // Writes what `body` gives on a stream of its own (the current one while
  // nothing was written on it), half-closes it and awaits the answer. An
  // error when the stream could not be opened, a write outlived its
  // time-out, the service ended it with a status that says nothing about
  // the requests, or this side ended the call. Under send_mu_.
  Result<Answer> OwnStream(const platform::Context& op,
                           const std::function<void(const WriteFn&)>& body) {
    if (op.Done()) return op.Err();
    if (!fresh_) {
      if (Status st = StreamInit(); !st.ok()) {
        log_.WithError(st).Error("error while sending event");
        return platform::rpc::EndOfStream();
      }
    }
    fresh_ = false;
    grpc::ClientWriterInterface<ingest::PutEventsRequest>* writer = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (writer_ != nullptr && !finished_) writer = writer_.get();
    }
    if (writer == nullptr) return NoStream();
    bool written = true;
    bool timed_out = false;
    body([&](const ingest::PutEventsRequest& req) {
      const uint64_t write = BeginWrite();
      written = writer->Write(req);
      timed_out = EndWrite(write);
      return written && !timed_out;
    });
    if (timed_out) {
      (void)Finish(writer, false);
      Status err = WriteTimeout("event write made no progress within ", opts_.write_timeout);
      log_.WithError(err).Error("error while sending event");
      return err;
    }
    auto [st, answered] = Finish(writer, written);
    if (op.Done()) return op.Err();
    if (!answered) {
      log_.Infof(
          "no answer to a closed event stream within %lldms: halving its group",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(opts_.close_timeout).count()));
      return Answer::kUnanswered;
    }
    if (st.ok()) return written ? Answer::kTaken : Answer::kUnanswered;
    if (SaysNothing(st.error_code())) {
      log_.WithError(platform::rpc::EndOfStream())
          .WithField("grpc.code", platform::rpc::CodeName(st.error_code()))
          .Error("error while sending event: the service cannot take events now");
      return platform::rpc::EndOfStream();
    }
    return Answer::kRefused;
  }

  // Half-closes `writer` when `half_close` (else the call is over already)
  // and waits, at most closeTimeout, for the service's answer: the status,
  // and false when none came in time.
  std::pair<grpc::Status, bool> Finish(
      grpc::ClientWriterInterface<ingest::PutEventsRequest>* writer, bool half_close) {
    auto [late, answered] =
        platform::WithTimeout(platform::Context::Background(), opts_.close_timeout);
    platform::thread::CloseOnDone cut_off(late, [this] { CancelCall(); });
    if (half_close) writer->WritesDone();
    grpc::Status st = writer->Finish();
    const bool in_time = !late.Done();
    cut_off.Stop();
    answered();
    std::lock_guard<std::mutex> l(mu_);
    finished_ = true;
    return {st, in_time};
  }

  // Names the dropped request's object, never its content.
  void LogDropped(const ingest::PutEventsRequest& req) {
    const auto& ev = req.event();
    auto l = log_.WithField("resourceType", ev.resource_type().resource())
                 .WithField("eventType", ingest::EventType_Name(ev.event_type()));
    auto obj = platform::kube::ParseJSON(ev.object_json());
    if (obj.ok() && obj->is_object()) {
      auto text = [](const nlohmann::json& j, const char* key) {
        auto f = j.find(key);
        return f != j.end() && f->is_string() ? f->get<std::string>() : std::string();
      };
      auto meta = obj->find("metadata");
      const nlohmann::json empty = nlohmann::json::object();
      const nlohmann::json& m = meta != obj->end() && meta->is_object() ? *meta : empty;
      l = l.WithField("kind", text(*obj, "kind"))
              .WithField("namespace", text(m, "namespace"))
              .WithField("name", text(m, "name"));
    }
    l.Error("event dropped from the replay: the control plane refused it on a stream of its own");
  }

  // Writes the replay buffer, oldest first, on the stream just opened.
  // Under send_mu_.
  Status Replay(const platform::Context& op) {
    if (replay_.empty()) return Status();
    log_.Infof("replaying %zu events on the new stream", replay_.size());
    fresh_ = false;
    return replay_.ForEach([&](const ingest::PutEventsRequest& req, uint64_t) {
      if (op.Done()) return op.Err();
      return SendOnce(req);
    });
  }

  // Notes a write that went out on the current stream, for the flusher.
  void MarkWritten() {
    if (opts_.quiet_flush <= Duration::zero()) return;
    std::lock_guard<std::mutex> l(fmu_);
    flush_due_ = std::chrono::steady_clock::now() + opts_.quiet_flush;
    flush_pause_ = opts_.quiet_flush;
    if (!written_) {
      written_ = true;
      fcv_.notify_all();
    }
  }

  // Notes a Send that gave up, its request kept: unless another Send comes
  // first, the flusher writes the replay once the control plane may take
  // it again.
  void MarkUnsent() {
    if (opts_.quiet_flush <= Duration::zero()) return;
    std::lock_guard<std::mutex> l(fmu_);
    flush_due_ = std::chrono::steady_clock::now() + flush_pause_;
    if (!written_) {
      written_ = true;
      fcv_.notify_all();
    }
  }

  // Closes a stream that carries writes once nothing was written on it for
  // quiet_flush, so that its end is seen while no more writes come: the
  // blocking writer learns of an end only from a write or from the answer.
  // A flush that leaves the replay unwritten is tried again, at pauses
  // doubling up to kMaxFlushPause.
  void FlushWhenQuiet() {
    std::unique_lock<std::mutex> l(fmu_);
    while (!fstop_) {
      if (!written_) {
        fcv_.wait(l);
        continue;
      }
      if (std::chrono::steady_clock::now() < flush_due_) {
        fcv_.wait_until(l, flush_due_);
        continue;
      }
      l.unlock();
      bool settled = false;
      bool tried = false;
      {
        // A running Send is writing, so the stream is not quiet. Close
        // holds this lock while it stops the flusher: only ever tried.
        std::unique_lock<std::timed_mutex> send(send_mu_, std::try_to_lock);
        if (send.owns_lock() && !stop_.Done()) {
          tried = true;
          settled = Flush();
        }
      }
      l.lock();
      if (tried && !settled) {
        written_ = true;
        flush_pause_ = std::min<Duration>(2 * flush_pause_, kMaxFlushPause);
      }
      flush_due_ = std::chrono::steady_clock::now() + flush_pause_;
    }
  }

  // Half-closes the current stream and awaits the answer. OK: the service
  // read it to its end, and a new stream waits for the next request. An
  // end (or a stream a failed write ended, or one the replay was still to
  // go on): the replay goes on a new stream at once, verified once the ends
  // go on. True unless the replay is left unwritten. Under send_mu_.
  bool Flush() {
    grpc::ClientWriterInterface<ingest::PutEventsRequest>* writer = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (writer_ != nullptr && !finished_) writer = writer_.get();
    }
    {
      std::lock_guard<std::mutex> f(fmu_);
      written_ = false;
    }
    if (writer != nullptr) {
      auto [st, answered] = Finish(writer, true);
      if (stop_.Done()) return true;
      if (answered && st.ok() && !replay_pending_) {
        ends_ = 0;
        if (Status s = StreamInit(); !s.ok()) {
          log_.WithError(s).Error("error while opening a stream");
        }
        return true;
      }
      // Else it ended, or the replay was still to go on it.
      if (answered && !st.ok()) {
        ++ends_;
        log_.WithField("grpc.code", platform::rpc::CodeName(st.error_code()))
            .Info("a quiet event stream had ended: the replay goes on a new one");
      }
    } else if (replay_.empty()) {
      return true;
    }
    if (Status s = StreamInit(); !s.ok()) {
      log_.WithError(s).Error("error while opening a stream");
      return false;
    }
    replay_pending_ = !replay_.empty();
    if (Status s = CatchUp(stop_); !s.ok()) {
      log_.WithError(s).Error("error while replaying events");
      return false;
    }
    return true;
  }

  platform::log_::Logger log_;
  std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> auth_client_;
  std::shared_ptr<extension_framework::pkg::pelagon::PelagonContext> pelagon_ctx_;
  std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth_ctx_;
  // Kept with the stream; its behaviour takes nothing from it.
  extension_framework::pkg::pelagon::ConnConfig conn_cfg_;
  platform::Context ctx_;
  // A child of ctx_ that Close ends: waits, dials and back-off use it; the
  // call itself runs under ctx_ so that Close can still half-close it.
  platform::Context stop_ = platform::Context::Background();
  platform::CancelFunc cancel_stop_;
  StreamOptions opts_;

  // Held by Send for its whole run; Close takes it to wait for a Send.
  std::timed_mutex send_mu_;
  std::once_flag close_once_;
  // Guards the current call, which Close may cancel from another thread.
  std::mutex mu_;
  std::shared_ptr<GrpcClientConn> conn_;
  std::unique_ptr<ingest::Ingest::StubInterface> stub_;
  std::unique_ptr<platform::rpc::BoundClientContext> call_;
  std::unique_ptr<ingest::PutEventsResponse> resp_;
  std::unique_ptr<grpc::ClientWriterInterface<ingest::PutEventsRequest>> writer_;
  bool finished_ = false;
  // Nothing was written on the current stream yet. Used under send_mu_.
  bool fresh_ = false;

  // The write watchdog: the deadline of the write in progress, if any.
  std::mutex wmu_;
  std::condition_variable wcv_;
  std::optional<platform::Clock::time_point> write_deadline_;
  uint64_t write_seq_ = 0;
  bool write_timed_out_ = false;
  bool wstop_ = false;
  // The watchdog waits for a write to begin (not for a deadline).
  bool watchdog_idle_ = false;
  // Used under send_mu_.
  ReplayBuffer replay_;
  // The number the next request kept gets.
  uint64_t next_seq_ = 0;
  // Stream ends in a row since the replay was last verified or empty.
  int ends_ = 0;
  // Counts requests taken out of the replay; null without a registry.
  prometheus::Counter* replay_dropped_ = nullptr;
  // The current stream is new: the replay buffer is still to be written.
  bool replay_pending_ = false;
  // The current request is in the replay already (Attempt kept it for a
  // verification). Used under send_mu_.
  bool current_kept_ = false;
  // A request the service took, sent on a stream of its own to tell a
  // refused request from a service that takes nothing (see Judge), and its
  // replay key; forgotten once a later request of its object is kept, as
  // sending it again would bring back an older state. Under send_mu_.
  std::optional<ingest::PutEventsRequest> control_;
  std::string control_key_;

  // The flusher's view of the current stream: whether it carries writes,
  // and the time of the last.
  std::mutex fmu_;
  std::condition_variable fcv_;
  bool written_ = false;
  // When the current stream is next looked at, and the pause after a flush
  // that left the replay unwritten.
  std::chrono::steady_clock::time_point flush_due_;
  Duration flush_pause_{};
  bool fstop_ = false;
  // Declared last: started in Open, joined in Close.
  std::thread watchdog_;
  std::thread flusher_;
};

}  // namespace

Result<std::unique_ptr<Stream>> NewEventStream(
    const platform::Context& ctx, platform::log_::Logger log,
    std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> auth_client,
    std::shared_ptr<extension_framework::pkg::pelagon::PelagonContext> pelagon_ctx,
    std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth_ctx,
    extension_framework::pkg::pelagon::ConnConfig conn_cfg, StreamOptions opts) {
  auto s = std::make_unique<EventStream>(ctx, std::move(log), std::move(auth_client),
                                         std::move(pelagon_ctx), std::move(auth_ctx), conn_cfg,
                                         std::move(opts));
  if (Status st = s->Open(); !st.ok()) return st;
  return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace agent::pkg::event::stream
