#ifndef AGENT_PKG_EVENT_STREAM_REPLAY_VERIFIER_H_
#define AGENT_PKG_EVENT_STREAM_REPLAY_VERIFIER_H_

// Verifying an event stream's replay once the service keeps ending its
// streams: it may be ending every stream because of one request in the
// replay, and replaying that for ever would stop every later event. A
// client learns of a stream's end some writes after the request that
// caused it, so the writes cannot tell which one; the service's answer to a
// stream of its own can. So the replay goes in groups on streams of their
// own, a refused group is halved, and a request is dropped only once it is
// proven refused.

#include <grpcpp/support/status.h>
#include <prometheus/counter.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/pkg/event/stream/replay.h"
#include "platform/backoff/backoff.h"
#include "platform/context/context.h"
#include "platform/log/logger.h"
#include "platform/status/status.h"

namespace agent::pkg::event::stream {

// Streams of their own, opened on the event stream's connection.
class IsolatedStreams {
 public:
  // Writes one request; false once a write failed, which stops the writes.
  using WriteFn = std::function<bool(const ingest::PutEventsRequest&)>;
  // What one stream of its own came to.
  struct Outcome {
    // The service's answer; meaningful only when `answered`.
    grpc::Status status;
    // The answer came within the close time-out.
    bool answered = false;
    // Every write went out.
    bool written = false;
  };

  virtual ~IsolatedStreams() = default;
  // Writes what `body` gives on a stream of its own, half-closes it and
  // awaits the answer, at most the close time-out. An error, and no
  // outcome, when the stream could not be opened, a write outlived the
  // write time-out (WriteTimeoutError) or `op` ended.
  virtual platform::Result<Outcome> RunIsolated(
      const platform::Context& op, const std::function<void(const WriteFn&)>& body) = 0;
};

// Verifies the replay of one event stream. Holds the control: a request the
// service took, sent again on a stream of its own to tell a refused request
// from a service that takes nothing. Not thread-safe: the stream drives it
// from its sending path only.
class ReplayVerifier {
 public:
  // Verifies `replay` over `streams`; `close_timeout` names the time-out
  // of an unanswered stream in its error, `dropped` (may be null) counts
  // the requests dropped. All must outlive the verifier.
  ReplayVerifier(platform::log_::Logger log, ReplayBuffer& replay, IsolatedStreams& streams,
                 platform::backoff::Duration close_timeout, prometheus::Counter* dropped);

  // Writes the replay in groups on streams of their own, in the order
  // written, halving a group the service refuses or leaves unanswered (a
  // slow service answers a smaller one in time). A request refused alone is
  // dropped only when its own stream is refused twice with the control
  // taken on a stream in between. What the service takes stays in the
  // replay, since an OK answer does not show that it read every request.
  // An error (a status that says the service cannot take events now, a
  // stream not opened or cut, no control to judge by) leaves the rest for
  // the next verification. `stream_ends` is for the log.
  platform::Status Verify(const platform::Context& op, int stream_ends);

  // A request of `req`'s object was kept, newer than the control if that
  // is of the same object: the control is forgotten, as sending it again
  // would bring back an older state.
  void Superseded(const ingest::PutEventsRequest& req, const std::string& identity);

  // The statuses that say the service cannot take events now (down, busy,
  // over a quota, not letting this caller in, failing inside, or the call
  // cut), never that it refuses one: a stream ended with one proves nothing
  // against the requests on it.
  static bool CannotTakeEventsNow(grpc::StatusCode code);

  // Requests a verification finds refused alone before the service has
  // taken any: past this it is taken to refuse everything, and the check
  // stops.
  static constexpr size_t kMaxSuspectsUnjudged = 8;

 private:
  // What a stream of its own got: the service took every request on it;
  // ended it in a way that may be about one of them; or gave no answer
  // within the close time-out, or answered OK before it could have read
  // them all.
  enum class Answer { kTaken, kRefused, kUnanswered };

  // The state of one verification.
  struct Verification {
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

  // Delivers the requests seqs[lo, hi), halving a group whose stream is
  // refused or unanswered, and notes each request refused alone as a
  // suspect. `failed`: a stream of just these is known to be refused (its
  // other half went through). True when a stream of all of them was
  // refused. Recursion depth is log2 of the replay's size.
  platform::Result<bool> Deliver(const platform::Context& op, Verification& v, size_t lo, size_t hi,
                                 bool failed);
  // Both halves of seqs[lo, hi), each tried whole; true when a stream of
  // either was refused.
  platform::Result<bool> DeliverHalves(const platform::Context& op, Verification& v, size_t lo,
                                       size_t mid, size_t hi);
  // Drops each suspect proven refused: its own stream refused twice with
  // the control taken on a stream in between, so that the service takes
  // events and it is this one that it refuses. An empty stream would not
  // do: a service whose store is down, or that applies a quota or a
  // per-event authorisation, answers that OK. Without a control, or with
  // the control not taken, nothing is dropped.
  platform::Status DropProvenRefused(const platform::Context& op, const Verification& v);
  // Makes the request numbered `seq`, which the service took, the control.
  void NoteControl(uint64_t seq);
  // Sends the control on a stream of its own: OK when the service took it.
  platform::Status SendControl(const platform::Context& op);
  // The replay's requests numbered `first` to `last` on a stream of their
  // own.
  platform::Result<Answer> SendRange(const platform::Context& op, uint64_t first, uint64_t last);
  // What `body` writes on a stream of its own, and the answer to it.
  platform::Result<Answer> SendIsolated(
      const platform::Context& op,
      const std::function<void(const IsolatedStreams::WriteFn&)>& body);
  // The time-out error of a stream left unanswered.
  platform::Status NoAnswer();
  // Names the dropped request's object, never its content.
  void LogDropped(const ingest::PutEventsRequest& req);

  platform::log_::Logger log_;
  ReplayBuffer& replay_;
  IsolatedStreams& streams_;
  const platform::backoff::Duration close_timeout_;
  prometheus::Counter* const dropped_;
  // The control and its replay key.
  std::optional<ingest::PutEventsRequest> control_;
  std::string control_key_;
};

}  // namespace agent::pkg::event::stream

#endif  // AGENT_PKG_EVENT_STREAM_REPLAY_VERIFIER_H_
