#include "agent/pkg/event/stream/stream.h"

#include <prometheus/counter.h>

#include <chrono>
#include <condition_variable>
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
    // The usual case: one write, and no back-off to set up for it.
    Status failed = Attempt(stop_, req);
    if (failed.ok()) {
      Keep(req, identity);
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
      Status err = first ? failed : Attempt(op, req);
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
    if (s.ok()) Keep(req, identity);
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
    if (written && !timed_out) return Status();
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
  Status Attempt(const platform::Context& op, const ingest::PutEventsRequest& req) {
    if (replay_pending_) {
      Status st = ends_ >= opts_.replay_max_ends ? Verify(op) : Replay(op);
      if (!st.ok()) return st;
      replay_pending_ = false;
    }
    fresh_ = false;
    return SendOnce(req);
  }

  // Remembers a request written on the current stream. Under send_mu_.
  void Keep(const ingest::PutEventsRequest& req, const std::string& identity) {
    replay_.Add(req, next_seq_++, identity);
  }

  // A request of the replay being verified, and its number.
  struct Suspect {
    ingest::PutEventsRequest req;
    uint64_t seq;
  };
  using Suspects = std::vector<Suspect>;

  // Writes the replay on streams of their own, each closed and its answer
  // awaited (see replay_max_ends): the service's answer is the one thing
  // that tells which requests it took. Requests go in the order written,
  // and each leaves the replay once delivered or dropped; the next request
  // gets a new stream. An error (a stream cut, unanswered or lost, or the
  // service refusing even an empty stream) leaves the rest for the next
  // attempt, which verifies again. Under send_mu_.
  Status Verify(const platform::Context& op) {
    Suspects items;
    items.reserve(replay_.size());
    if (Status st = replay_.ForEach([&](const ingest::PutEventsRequest& req, uint64_t seq) {
          items.push_back({req, seq});
          return Status();
        });
        !st.ok()) {
      return st;
    }
    log_.WithField("streamEnds", ends_)
        .Infof("verifying %zu replayed events on streams of their own", items.size());
    Result<bool> done = Deliver(op, items, 0, items.size(), false);
    if (!done.ok()) return done.status();
    ends_ = 0;
    if (fresh_) return Status();
    if (Status st = StreamInit(); !st.ok()) {
      log_.WithError(st).Error("error while sending event");
      return platform::rpc::EndOfStream();
    }
    return Status();
  }

  // Delivers items[lo, hi), halving a group whose stream fails, so that
  // only a request that fails alone is dropped. `failed`: a stream of just
  // these is known to fail (its other half went through). True when a
  // stream of all of them failed. Recursion depth is log2 of the replay's
  // size. Under send_mu_.
  Result<bool> Deliver(const platform::Context& op, const Suspects& items, size_t lo, size_t hi,
                       bool failed) {
    if (lo == hi) return false;
    if (!failed) {
      Result<bool> ok = Group(op, items, lo, hi);
      if (!ok.ok()) return ok.status();
      if (*ok) {
        replay_.TakeThrough(items[hi - 1].seq);
        return false;
      }
    }
    if (hi - lo == 1) {
      if (Status st = Alone(op, items, lo, !failed); !st.ok()) return st;
      return true;
    }
    const size_t mid = lo + (hi - lo) / 2;
    Result<bool> first = Deliver(op, items, lo, mid, false);
    if (!first.ok()) return first.status();
    // When the first half went through whole, the refused one is in the
    // second: halved at once. A guess that is wrong costs streams, never a
    // request: each one is tried alone before it is dropped.
    Result<bool> second = Deliver(op, items, mid, hi, !*first);
    if (!second.ok()) return second.status();
    return true;
  }

  // items[i], whose group failed (`tried`: that group was it alone):
  // delivered when its own stream succeeds, dropped when that fails twice
  // with an empty stream succeeding in between (so the service is up and it
  // is this request that it refuses). Under send_mu_.
  Status Alone(const platform::Context& op, const Suspects& items, size_t i, bool tried) {
    for (int round = tried ? 1 : 0; round < 2; ++round) {
      if (round == 1) {
        Result<bool> empty = Group(op, items, i, i);
        if (!empty.ok()) return empty.status();
        if (!*empty) {
          log_.Error("error while sending event: the service refuses an empty stream");
          return platform::rpc::EndOfStream();
        }
      }
      Result<bool> ok = Group(op, items, i, i + 1);
      if (!ok.ok()) return ok.status();
      if (*ok) {
        replay_.TakeThrough(items[i].seq);
        return Status();
      }
    }
    replay_.TakeThrough(items[i].seq);
    LogDropped(items[i].req);
    if (replay_dropped_ != nullptr) replay_dropped_->Increment();
    return Status();
  }

  // Writes items[lo, hi) on a stream of their own (the current one while
  // nothing was written on it), half-closes it and waits for the answer:
  // true when every write went out and the service answered OK, so that it
  // has them all. An error when the stream could not be opened, a write or
  // the answer outlived its time-out, or this side ended the call. Under
  // send_mu_.
  Result<bool> Group(const platform::Context& op, const Suspects& items, size_t lo, size_t hi) {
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
    for (size_t i = lo; i < hi; ++i) {
      const uint64_t write = BeginWrite();
      written = writer->Write(items[i].req);
      if (EndWrite(write)) {
        (void)Finish(writer, false);
        Status err = WriteTimeout("event write made no progress within ", opts_.write_timeout);
        log_.WithError(err).Error("error while sending event");
        return err;
      }
      if (!written) break;
    }
    auto [st, answered] = Finish(writer, written);
    if (op.Done()) return op.Err();
    if (!answered) {
      Status err = WriteTimeout("no answer to a closed event stream within ", opts_.close_timeout);
      log_.WithError(err).Error("error while sending event");
      return err;
    }
    return written && st.ok();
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
  // Declared last: started in Open, joined in Close.
  std::thread watchdog_;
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
