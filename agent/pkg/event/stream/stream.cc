#include "agent/pkg/event/stream/stream.h"

#include <prometheus/counter.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <utility>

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
                                 "Requests taken out of an event stream's replay after the "
                                 "stream ended right after them repeatedly")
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
    std::lock_guard<std::timed_mutex> send(send_mu_);
    if (stop_.Done()) return Status::Error("event stream closed");
    if (ctx.Done()) return ctx.Err();
    // The usual case: one write, and no back-off to set up for it.
    Status failed = Attempt(stop_, req);
    if (failed.ok()) {
      Keep(req);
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
    if (s.ok()) Keep(req);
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
  // service going away must not stop the process. `seq` is the request's
  // replay number (the replay's bound follows it). Under send_mu_.
  Status SendOnce(const ingest::PutEventsRequest& req, uint64_t seq) {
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
      last_written_ = seq;
      return Status();
    }
    grpc::Status st = writer->Finish();
    {
      std::lock_guard<std::mutex> l(mu_);
      finished_ = true;
    }
    // A stall or this side's own cut says nothing about the last request.
    if (!timed_out && !stop_.Done()) {
      StreamEnded();
    } else {
      suspect_.reset();
    }
    last_written_.reset();
    if (timed_out) {
      err = Status::Error("event write made no progress within " +
                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 opts_.write_timeout)
                                                 .count()) +
                              "ms",
                          std::make_shared<WriteTimeoutError>());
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
    stub_ = std::move(stub);
    call_ = std::move(call);
    resp_ = std::move(resp);
    writer_ = std::move(writer);
    finished_ = false;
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
    return Status();
  }

  // One send attempt: the replay buffer first when the stream is new, then
  // the request. Under send_mu_.
  Status Attempt(const platform::Context& op, const ingest::PutEventsRequest& req) {
    if (replay_pending_) {
      if (Status st = Replay(op); !st.ok()) return st;
      replay_pending_ = false;
    }
    // Keep gives the request this number once it is written.
    return SendOnce(req, next_seq_);
  }

  // Remembers a request written on the current stream. Under send_mu_.
  void Keep(const ingest::PutEventsRequest& req) { replay_.Add(req, next_seq_++); }

  // Counts a stream end against the request last written on the stream;
  // takes it out of the replay when it was the last one before
  // replay_max_ends ends in a row. Under send_mu_.
  void StreamEnded() {
    if (!last_written_) {
      suspect_.reset();
      return;
    }
    if (suspect_ == last_written_) {
      ++suspect_ends_;
    } else {
      suspect_ = last_written_;
      suspect_ends_ = 1;
    }
    if (suspect_ends_ < opts_.replay_max_ends) return;
    const uint64_t seq = *suspect_;
    suspect_.reset();
    std::optional<ingest::PutEventsRequest> taken = replay_.Take(seq);
    if (!taken) return;
    LogDropped(*taken);
    if (replay_dropped_ != nullptr) replay_dropped_->Increment();
  }

  // Names the dropped request's object, never its content.
  void LogDropped(const ingest::PutEventsRequest& req) {
    const auto& ev = req.event();
    auto l = log_.WithField("resourceType", ev.resource_type().resource())
                 .WithField("eventType", ingest::EventType_Name(ev.event_type()))
                 .WithField("streamEnds", opts_.replay_max_ends);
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
    l.Error("event dropped from the replay: the stream ended right after it repeatedly");
  }

  // Writes the replay buffer, oldest first, on the stream just opened.
  // Under send_mu_.
  Status Replay(const platform::Context& op) {
    if (replay_.empty()) return Status();
    log_.Infof("replaying %zu events on the new stream", replay_.size());
    return replay_.ForEach([&](const ingest::PutEventsRequest& req, uint64_t seq) {
      if (op.Done()) return op.Err();
      return SendOnce(req, seq);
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
  // The request last written on the current stream, and the one last
  // written before the latest stream ends with the number of those ends.
  std::optional<uint64_t> last_written_;
  std::optional<uint64_t> suspect_;
  int suspect_ends_ = 0;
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
