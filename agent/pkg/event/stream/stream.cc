#include "agent/pkg/event/stream/stream.h"

#include <grpcpp/support/slice.h>
#include <prometheus/counter.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/pkg/event/stream/ingest_call.h"
#include "agent/pkg/event/stream/quiet_flusher.h"
#include "agent/pkg/event/stream/replay.h"
#include "agent/pkg/event/stream/replay_verifier.h"
#include "agent/pkg/event/stream/write_watchdog.h"
#include "platform/backoff/jitter.h"
#include "platform/rpc/call.h"
#include "platform/thread/close_on_done.h"

namespace agent::pkg::event::stream {
namespace {

using extension_framework::pkg::pelagon::GrpcClientConn;
using platform::Result;
using platform::Status;

// The longest pause between flushes that leave the replay unwritten.
constexpr Duration kMaxFlushPause = std::chrono::seconds(30);

// Composes the stream's parts: the connection and the call, reopened on
// failure (here), the replay of what was written (ReplayBuffer), its
// verification once the streams keep ending (ReplayVerifier), the bound of
// each write (WriteWatchdog) and the flush of a quiet stream
// (QuietFlusher).
class EventStream : public Stream, private IsolatedStreams {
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
        replay_(opts_.replay_bytes),
        verifier_(log_, replay_, *this, opts_.close_timeout, DroppedCounter(opts_)) {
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
  }

  ~EventStream() override { Close(); }

  Status Open() {
    watchdog_ = std::make_unique<WriteWatchdog>(opts_.write_timeout, [this] { CancelCall(); });
    if (opts_.quiet_flush > Duration::zero()) {
      flusher_ = std::make_unique<QuietFlusher>(opts_.quiet_flush, kMaxFlushPause,
                                                [this] { return FlushIfIdle(); });
    }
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
    return Send(ctx, req, identity, false);
  }

  Status Send(const platform::Context& ctx, const ingest::PutEventsRequest& req,
              const std::string& identity, bool more_follows) override {
    std::lock_guard<std::timed_mutex> send(send_mu_);
    if (stop_.Done()) return Status::Error("event stream closed");
    if (ctx.Done()) return ctx.Err();
    current_kept_ = false;
    // Serialized once: the slice written (by reference, each attempt) is
    // the bytes kept for the replay.
    grpc::Slice serialized;
    if (!SerializeRequest(req, &serialized)) {
      return Status::Error("event stream: the request could not be serialized");
    }
    const std::string_view bytes = SliceBytes(serialized);
    // The usual case: one write, and no back-off to set up for it.
    Status failed = Attempt(stop_, req, serialized, identity, more_follows);
    if (failed.ok()) {
      KeepCurrent(req, bytes, identity);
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
      Status err = first ? failed : Attempt(op, req, serialized, identity, more_follows);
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
    KeepCurrent(req, bytes, identity);
    if (!s.ok() && flusher_ != nullptr) flusher_->Unsent();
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
      // It only ever tries send_mu_, so it leaves while this holds it; a
      // flush writes, so the watchdog goes after it.
      flusher_.reset();
      watchdog_.reset();
    });
  }

 private:
  static prometheus::Counter* DroppedCounter(const StreamOptions& opts) {
    if (opts.metrics_registry == nullptr) return nullptr;
    // Every stream of the process shares the family (the registry merges a
    // second registration of the same name).
    return &prometheus::BuildCounter()
                .Name(kReplayDroppedMetric)
                .Help(
                    "Requests dropped from an event stream's replay: the control "
                    "plane refused them on a stream of their own")
                .Register(*opts.metrics_registry)
                .Add({{"component", opts.component}});
  }

  // The writer of the current call, or null when there is none or it is
  // over.
  IngestCall* CurrentWriter() {
    std::lock_guard<std::mutex> l(mu_);
    return writer_ != nullptr && !finished_ ? writer_.get() : nullptr;
  }

  // One write of `req` on `writer`, bounded by the write time-out; false
  // when it failed, `*timed_out` when the watchdog cut it. `more_follows`
  // as in IngestCall::Write.
  bool Write(IngestCall* writer, const grpc::Slice& serialized, bool more_follows,
             bool* timed_out) {
    const uint64_t write = watchdog_->Begin();
    const bool written = writer->Write(serialized, more_follows);
    *timed_out = watchdog_->End(write);
    return written && !*timed_out;
  }

  // One write. A failed write only says that the call is over; its status
  // comes from Finish. The outcome counts as the end of the stream (EOF)
  // unless the status is Canceled, the one code that says this side ended
  // the call (the agent's own context or Close). Every status the service or
  // the transport set, OK included, is the stream's end: the component
  // restarts its work on EOF and stops the process on anything else, and a
  // service going away must not stop the process. Under send_mu_.
  Status SendOnce(const grpc::Slice& serialized, bool more_follows) {
    Status err;
    IngestCall* writer = CurrentWriter();
    if (writer == nullptr) {
      err = NoStream();
      log_.WithError(err).Error("error while sending event");
      return err;
    }
    bool timed_out = false;
    if (Write(writer, serialized, more_follows, &timed_out)) {
      if (flusher_ != nullptr) flusher_->Written();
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
      err = TimedOut("event write made no progress within ", opts_.write_timeout);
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
    // A test's stub in place of the service, else the generic call.
    std::unique_ptr<ingest::Ingest::StubInterface> stub;
    if (opts_.ingest_client_factory) stub = opts_.ingest_client_factory(ch);
    auto call = std::make_unique<platform::rpc::BoundClientContext>(*decorated);
    if (!call->status().ok())
      return Status::Wrap("error starting streaming client, ", call->status());
    std::unique_ptr<IngestCall> writer = stub != nullptr ? StartTypedIngestCall(*stub, call->get())
                                                         : StartGenericIngestCall(ch, call->get());
    if (writer == nullptr) {
      return Status::Wrap("error starting streaming client, ", Status::Error("no stream"));
    }
    using Type = grpc::experimental::ClientRpcInfo::Type;
    writer = CountedIngestCall(
        std::move(writer), stub != nullptr ? Type::CLIENT_STREAMING : Type::BIDI_STREAMING, log_);
    {
      std::lock_guard<std::mutex> l(mu_);
      // A call's parts go before the context and the stub they use.
      writer_.reset();
      call_.reset();
      stub_ = std::move(stub);
      call_ = std::move(call);
      writer_ = std::move(writer);
      finished_ = false;
      fresh_ = true;
    }
    if (flusher_ != nullptr) flusher_->Clear();
    return Status();
  }

  // Half-closes the current stream and waits, at most closeTimeout, for the
  // service's answer.
  void StreamClose() {
    IngestCall* writer = CurrentWriter();
    if (writer == nullptr) return;
    auto [st, answered] = Finish(writer, true);
    (void)answered;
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
                 const grpc::Slice& serialized, const std::string& identity, bool more_follows) {
    if (replay_pending_ && ends_ >= opts_.replay_max_ends && !current_kept_) {
      // Verified with the rest: it may be the one the service takes, which
      // tells a refused request from a service that takes nothing, or the
      // one it refuses.
      Keep(req, SliceBytes(serialized), identity);
      current_kept_ = true;
    }
    const bool replaying = replay_pending_;
    if (Status st = CatchUp(op); !st.ok()) return st;
    fresh_ = false;
    // Kept, it went out with the replay (or was dropped as refused).
    if (current_kept_ && replaying) return Status();
    return SendOnce(serialized, more_follows);
  }

  // Writes the replay on the stream just opened when it is still to be
  // written; once the streams keep ending (replay_max_ends) it is verified
  // first, then written once more. Under send_mu_.
  Status CatchUp(const platform::Context& op) {
    if (!replay_pending_) return Status();
    if (ends_ >= opts_.replay_max_ends) {
      if (Status st = VerifyReplay(op); !st.ok()) return st;
    }
    if (Status st = Replay(op); !st.ok()) return st;
    replay_pending_ = false;
    return Status();
  }

  // Verifies the replay on streams of its own, then opens the stream the
  // replay goes on again unless the last of those is still unwritten.
  // Under send_mu_.
  Status VerifyReplay(const platform::Context& op) {
    if (Status st = verifier_.Verify(op, ends_); !st.ok()) return st;
    ends_ = 0;
    if (fresh_) return Status();
    if (Status st = StreamInit(); !st.ok()) {
      log_.WithError(st).Error("error while sending event");
      return platform::rpc::EndOfStream();
    }
    return Status();
  }

  // Keeps the request Send was given unless Attempt kept it already.
  // Under send_mu_.
  void KeepCurrent(const ingest::PutEventsRequest& req, std::string_view serialized,
                   const std::string& identity) {
    if (!current_kept_) Keep(req, serialized, identity);
    current_kept_ = false;
  }

  // Remembers a request written on the current stream. Under send_mu_.
  void Keep(const ingest::PutEventsRequest& req, std::string_view serialized,
            const std::string& identity) {
    verifier_.Superseded(req, identity);
    replay_.Add(req, serialized, next_seq_++, identity);
  }

  // A stream of its own for the verifier: the current one while nothing
  // was written on it. Under send_mu_.
  Result<Outcome> RunIsolated(const platform::Context& op,
                              const std::function<void(const WriteFn&)>& body) override {
    if (op.Done()) return op.Err();
    if (!fresh_) {
      if (Status st = StreamInit(); !st.ok()) {
        log_.WithError(st).Error("error while sending event");
        return platform::rpc::EndOfStream();
      }
    }
    fresh_ = false;
    IngestCall* writer = CurrentWriter();
    if (writer == nullptr) return NoStream();
    bool written = true;
    bool timed_out = false;
    body([&](const ingest::PutEventsRequest& req) {
      grpc::Slice serialized;
      written = SerializeRequest(req, &serialized) && Write(writer, serialized, false, &timed_out);
      return written;
    });
    if (timed_out) {
      (void)Finish(writer, false);
      Status err = TimedOut("event write made no progress within ", opts_.write_timeout);
      log_.WithError(err).Error("error while sending event");
      return err;
    }
    auto [st, answered] = Finish(writer, written);
    if (op.Done()) return op.Err();
    return Outcome{.status = st, .answered = answered, .written = written};
  }

  // Half-closes `writer` when `half_close` (else the call is over already)
  // and waits, at most closeTimeout, for the service's answer: the status,
  // and false when none came in time.
  std::pair<grpc::Status, bool> Finish(IngestCall* writer, bool half_close) {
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

  // Writes the replay buffer, oldest first, on the stream just opened.
  // Under send_mu_.
  Status Replay(const platform::Context& op) {
    if (replay_.empty()) return Status();
    log_.Infof("replaying %zu events on the new stream", replay_.size());
    fresh_ = false;
    return replay_.ForEachSerialized([&](std::string_view serialized, uint64_t) {
      if (op.Done()) return op.Err();
      // A copy: the call may hold its slice past the write, while the
      // replay may reuse the entry's buffer.
      return SendOnce(grpc::Slice(serialized.data(), serialized.size()), false);
    });
  }

  // The flusher's turn: a running Send is writing, so the stream is not
  // quiet; Close holds send_mu_ while it stops the flusher, so it is only
  // ever tried.
  QuietFlusher::Outcome FlushIfIdle() {
    std::unique_lock<std::timed_mutex> send(send_mu_, std::try_to_lock);
    if (!send.owns_lock() || stop_.Done()) return QuietFlusher::Outcome::kBusy;
    return Flush() ? QuietFlusher::Outcome::kSettled : QuietFlusher::Outcome::kUnsettled;
  }

  // Half-closes the current stream and awaits the answer. OK: the service
  // read it to its end, and a new stream waits for the next request. An
  // end (or a stream a failed write ended, or one the replay was still to
  // go on): the replay goes on a new stream at once, verified once the ends
  // go on. True unless the replay is left unwritten. Under send_mu_.
  bool Flush() {
    IngestCall* writer = CurrentWriter();
    flusher_->Clear();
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
  // Guards the current call, which Close and the watchdog may cancel from
  // another thread.
  std::mutex mu_;
  std::shared_ptr<GrpcClientConn> conn_;
  // Null unless a test's factory made it.
  std::unique_ptr<ingest::Ingest::StubInterface> stub_;
  std::unique_ptr<platform::rpc::BoundClientContext> call_;
  std::unique_ptr<IngestCall> writer_;
  bool finished_ = false;

  // The rest is used under send_mu_.
  // Nothing was written on the current stream yet.
  bool fresh_ = false;
  ReplayBuffer replay_;
  // The number the next request kept gets.
  uint64_t next_seq_ = 0;
  // Stream ends in a row since the replay was last verified or empty.
  int ends_ = 0;
  // The current stream is new: the replay buffer is still to be written.
  bool replay_pending_ = false;
  // The current request is in the replay already (Attempt kept it for a
  // verification).
  bool current_kept_ = false;
  ReplayVerifier verifier_;

  // Made in Open, stopped in Close: the flusher first, as a flush writes.
  std::unique_ptr<WriteWatchdog> watchdog_;
  std::unique_ptr<QuietFlusher> flusher_;
};

}  // namespace

Result<std::unique_ptr<Stream>> NewEventStream(
    const platform::Context& ctx, platform::log_::Logger log,
    std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> auth_client,
    std::shared_ptr<extension_framework::pkg::pelagon::PelagonContext> pelagon_ctx,
    std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth_ctx,
    extension_framework::pkg::pelagon::ConnConfig conn_cfg, StreamOptions opts) {
  // Before the first call: the channel's interceptors leave its calls out.
  CountPutEventsItself();
  auto s = std::make_unique<EventStream>(ctx, std::move(log), std::move(auth_client),
                                         std::move(pelagon_ctx), std::move(auth_ctx), conn_cfg,
                                         std::move(opts));
  if (Status st = s->Open(); !st.ok()) return st;
  return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace agent::pkg::event::stream
