#ifndef AGENT_PKG_EVENT_STREAM_STREAM_H_
#define AGENT_PKG_EVENT_STREAM_STREAM_H_

// The ingest event stream of one sending component: its own connection and
// PutEvents client stream, repaired by reconnecting (new connection, new
// stream, fresh access token) whenever a send fails.

#include <prometheus/registry.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/pkg/event/stream/stream_errors.h"
#include "extension-framework/pkg/auth/auth.h"
#include "extension-framework/pkg/kubereader/kubereader.h"
#include "extension-framework/pkg/pelagon/config.h"
#include "extension-framework/pkg/pelagon/pelagon.h"
#include "pb/agent/v1alpha1/ingest/ingest.grpc.pb.h"
#include "platform/backoff/backoff.h"
#include "platform/context/context.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"

namespace agent::pkg::event::stream {

namespace ingest = qalm::agent::v1alpha1::ingest;

class Stream {
 public:
  virtual ~Stream() = default;
  // Half-closes the stream, waits (bounded) for the answer and closes the
  // connection. Safe while a Send runs on another thread: that Send returns.
  virtual void Close() = 0;
  // Sends one request, reconnecting as needed. After six failed attempts the
  // last send error: one for which Is(platform::rpc::EndOfStream()) holds
  // when the service ended the stream, a time-out error (WriteTimeoutError)
  // when a write made no progress within writeTimeout, else the call's
  // error. A stream with a replay keeps the request all the same, and
  // writes it first once the service takes events again.
  virtual platform::Status Send(const ingest::PutEventsRequest& req) = 0;
  // The same, given up (with the context's error) as soon as `ctx` ends:
  // its back-off waits and reconnects end with it, and a write in progress
  // is bounded by the write time-out. Streams without their own form wait
  // as Send does.
  virtual platform::Status Send(const platform::Context& ctx, const ingest::PutEventsRequest& req) {
    (void)ctx;
    return Send(req);
  }
  // The same, with the identity of the request's object as the sender knows
  // it (unique within the event's cluster and resource): the replay keeps
  // the latest request of each identity instead of each name read from the
  // JSON. For objects that their namespace and name do not tell apart, or
  // (ObjectIdentity) to spare reading the JSON. Empty: the JSON's name.
  // Streams without a replay ignore it.
  virtual platform::Status Send(const platform::Context& ctx, const ingest::PutEventsRequest& req,
                                const std::string& identity) {
    (void)identity;
    return Send(ctx, req);
  }
  // The same, told whether the sender has its next request at hand
  // (`more_follows`): the write may then wait in the transport for the
  // next, so that a burst goes out in fewer, larger writes. It goes out at
  // the latest with the next Send without it, a quiet flush or Close, so a
  // sender passes it only when another Send follows at once. Streams
  // without their own form write each at once.
  virtual platform::Status Send(const platform::Context& ctx, const ingest::PutEventsRequest& req,
                                const std::string& identity, bool more_follows) {
    (void)more_follows;
    return Send(ctx, req, identity);
  }
};

using Duration = platform::backoff::Duration;
using BackOffFactory = platform::backoff::Factory;

// The production back-off policies: 500 ms first, 1.5 times more each time,
// each wait within +-25 %.
// Dialling: at most 15 s between attempts, 5 minutes in all.
inline constexpr platform::backoff::Policy kDefaultConnInitBackoff{
    .initial_interval = std::chrono::milliseconds(500),
    .multiplier = 1.5,
    .max_interval = std::chrono::seconds(15),
    .max_elapsed = std::chrono::minutes(5),
    .randomization = 0.25};
// Opening the stream: at most 5 s between attempts, 60 s in all.
inline constexpr platform::backoff::Policy kDefaultStreamInitBackoff{
    .initial_interval = std::chrono::milliseconds(500),
    .multiplier = 1.5,
    .max_interval = std::chrono::seconds(5),
    .max_elapsed = std::chrono::seconds(60),
    .randomization = 0.25};
// Sending: at most 5 s between attempts, 5 retries (so 6 attempts).
inline constexpr platform::backoff::Policy kDefaultSendBackoff{
    .initial_interval = std::chrono::milliseconds(500),
    .multiplier = 1.5,
    .max_interval = std::chrono::seconds(5),
    .max_retries = 5,
    .randomization = 0.25};
// Reconnecting: at most 120 s between attempts, no limit.
inline constexpr platform::backoff::Policy kDefaultReconnectBackoff{
    .initial_interval = std::chrono::milliseconds(500),
    .multiplier = 1.5,
    .max_interval = std::chrono::seconds(120),
    .randomization = 0.25};

// Makes an ingest client over a channel, in place of the service (tests).
using IngestClientFactory =
    std::function<std::unique_ptr<ingest::Ingest::StubInterface>(std::shared_ptr<grpc::Channel>)>;

// Settings a test may shorten; the defaults are the production values (an
// empty factory stands for its kDefault... policy).
struct StreamOptions {
  BackOffFactory conn_init_backoff_factory;
  BackOffFactory stream_init_backoff_factory;
  BackOffFactory send_backoff_factory;
  BackOffFactory reconnect_backoff_factory;
  // Empty: the requests go out, serialized once, through a generic call;
  // else each is written as a message through the client this makes.
  IngestClientFactory ingest_client_factory;
  // Upper bound of the random pause before each reconnect.
  Duration reconnect_pause_max = std::chrono::seconds(5);
  // Bound of Close's wait for the service's answer, and for a running Send
  // to leave.
  Duration close_timeout = std::chrono::seconds(10);
  // Bound of one write: a peer that keeps the connection alive but grants
  // no flow-control window would block it for ever. A write that has not
  // completed within this breaks the stream, which is then reconnected.
  Duration write_timeout = std::chrono::seconds(30);
  // Bound, in bytes of memory, of the replay buffer: the latest requests
  // written, sent again first on every new stream, since a write that
  // succeeded may still sit unread in the transport (the HTTP/2 stream
  // window and both sides' socket buffers) when the stream ends. A repeated
  // event is harmless: ingest keeps the latest state, so the buffer keeps
  // only the latest request of each object (ReplayBuffer). 0 keeps nothing.
  // A request larger than this empties the buffer (an older event of its
  // object must not be replayed after it).
  size_t replay_bytes = 4 << 20;
  // After this many stream ends in a row the replay is verified rather than
  // written again, since the service may be ending every stream because of
  // one request in it, and replaying that for ever would stop every later
  // event. Which one cannot be told from the writes: a client learns of a
  // stream's end some writes after the request that caused it. So the
  // replay, with the request being sent, goes in groups on streams of their
  // own, each closed and its answer awaited; a group the service refuses or
  // leaves unanswered within close_timeout is halved. A request is dropped
  // only when its own stream is refused twice with a request the service
  // took before (the control) taken on a stream in between, and never for
  // a status that says the service cannot take events now (UNAVAILABLE,
  // DEADLINE_EXCEEDED, RESOURCE_EXHAUSTED, UNAUTHENTICATED,
  // PERMISSION_DENIED, INTERNAL, ABORTED, CANCELLED): those leave the whole
  // replay for the next attempt. What the service takes stays in the replay
  // and is written once more after the check, since an OK answer does not
  // show that the service read every request. One refused request among n
  // costs about log2(n) + 4 such streams. 0 verifies on every new stream.
  int replay_max_ends = 3;
  // A stream on which nothing was written for this long is half-closed and
  // its answer awaited, so that an end the writes did not notice (a quiet
  // cluster writes nothing more) is seen and the replay goes on a new
  // stream; an OK answer opens a new stream for the next request. 0 never.
  Duration quiet_flush = std::chrono::seconds(1);
  // Where the stream's counters are registered ("event_stream_..."), and
  // the value of their "component" label; without a registry nothing is
  // counted.
  std::shared_ptr<prometheus::Registry> metrics_registry;
  std::string component;
};

// The counter of requests dropped from the replay (refused by the service),
// by component.
inline constexpr char kReplayDroppedMetric[] = "event_stream_replay_dropped_total";

// Dials once and opens the stream once, without retries.
platform::Result<std::unique_ptr<Stream>> NewEventStream(
    const platform::Context& ctx, platform::log_::Logger log,
    std::shared_ptr<extension_framework::pkg::kubereader::KubeReader> auth_client,
    std::shared_ptr<extension_framework::pkg::pelagon::PelagonContext> pelagon_ctx,
    std::shared_ptr<extension_framework::pkg::auth::AuthContext> auth_ctx,
    extension_framework::pkg::pelagon::ConnConfig conn_cfg, StreamOptions opts = {});

}  // namespace agent::pkg::event::stream

#endif  // AGENT_PKG_EVENT_STREAM_STREAM_H_
