/*
 * Finds the requests in a replay that the service refuses by bisecting it over separate streams,
 * then takes the proven ones out of the buffer. Verify copies the replay's numbers, Deliver splits
 * them recursively and collects suspects, and DropProvenRefused judges those only after delivery
 * has finished. Every send ends in SendIsolated, which turns a stream's outcome into an Answer or
 * into an error that ends the verification. The control outlives a verification, while the
 * suspects and the group limit do not, so an aborted run starts over with the whole replay.
 */
#include "agent/pkg/event/stream/replay_verifier.h"

#include <chrono>
#include <utility>

#include "agent/pkg/event/stream/stream_errors.h"
#include "platform/kube/gojson.h"
#include "platform/rpc/call.h"

namespace agent::pkg::event::stream {

using platform::Result;
using platform::Status;

ReplayVerifier::ReplayVerifier(platform::log_::Logger log, ReplayBuffer& replay,
                               IsolatedStreams& streams, platform::backoff::Duration close_timeout,
                               prometheus::Counter* dropped)
    : log_(std::move(log)),
      replay_(replay),
      streams_(streams),
      close_timeout_(close_timeout),
      dropped_(dropped) {}

bool ReplayVerifier::CannotTakeEventsNow(grpc::StatusCode code) {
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
    // Any other failure, INVALID_ARGUMENT or UNKNOWN for example, may be about a request, so
    // SendIsolated reports it as a refusal and the group is halved.
    default:
      return false;
  }
}

void ReplayVerifier::Superseded(const ingest::PutEventsRequest& req, const std::string& identity) {
  // An empty key names no object: without that check, a request without a usable name could match
  // a control equally nameless and discard it.
  if (control_ && !control_key_.empty() && ReplayKey(req.event(), identity) == control_key_) {
    control_.reset();
  }
}

Status ReplayVerifier::Verify(const platform::Context& op, int stream_ends) {
  Verification v;
  // Only the numbers: each group is parsed from the replay as it is
  // written.
  v.seqs = replay_.Numbers();
  // The first stream may carry the whole replay, so a service that takes everything costs one
  // stream.
  v.max_group = v.seqs.size();
  log_.WithField("streamEnds", stream_ends)
      .Infof("verifying %zu replayed events on streams of their own", v.seqs.size());
  Result<bool> done = Deliver(op, v, 0, v.seqs.size(), false);
  // The suspects found so far go with `v`: an error here drops nothing.
  if (!done.ok()) return done.status();
  return DropProvenRefused(op, v);
}

// With 16 requests and only index 11 refused: [0,16) is refused and [0,8) taken, so [8,16) is
// split unsent. [8,12) is refused, the control (7) is sent, [8,10) is taken, [10,12) is split
// unsent, [10,11) is taken and 11 becomes an untried suspect. [12,16) then goes whole.
Result<bool> ReplayVerifier::Deliver(const platform::Context& op, Verification& v, size_t lo,
                                     size_t hi, bool failed) {
  // An empty replay ends here, before `hi - 1` could index below its start.
  if (lo == hi) return false;
  const size_t n = hi - lo;
  const size_t mid = lo + n / 2;
  if (!failed) {
    // The limit never falls below 1, so a single request does not get here; halving one would
    // recurse on the same range for ever.
    if (n > v.max_group) return DeliverHalves(op, v, lo, mid, hi);
    Result<Answer> a = SendRange(op, v.seqs[lo], v.seqs[hi - 1]);
    if (!a.ok()) return a.status();
    if (*a == Answer::kTaken) {
      NoteControl(v.seqs[hi - 1]);
      return false;
    }
    if (*a == Answer::kUnanswered) {
      if (n == 1) return NoAnswer();
      // Rounded up so that the larger half is still tried whole: 5 unanswered gives a limit of 3,
      // and the halves hold 2 and 3.
      v.max_group = n - n / 2;
      return DeliverHalves(op, v, lo, mid, hi);
    }
    // Halving is worth its streams only while the service takes events:
    // the control says so once a verification, before the first split.
    if (control_ && !v.control_sent) {
      if (Status st = SendControl(op); !st.ok()) return st;
      v.control_sent = true;
    }
  }
  if (n == 1) {
    // Refusals alone, and nothing taken to judge them by: a service that
    // takes no event, not one that refuses these.
    if (!control_ && v.suspects.size() >= kMaxSuspectsUnjudged) {
      log_.Error("error while sending event: the service takes none of the replayed events");
      return platform::rpc::EndOfStream();
    }
    // With `failed` the refusal was only inferred from the other half, so the request has yet to
    // be refused on its own stream.
    v.suspects.push_back({lo, !failed});
    return true;
  }
  Result<bool> first = Deliver(op, v, lo, mid, false);
  if (!first.ok()) return first.status();
  // When the first half went through whole, the refused one is in the
  // second: halved at once. A guess that is wrong costs streams, never a
  // request: each one is judged before it is dropped.
  Result<bool> second = Deliver(op, v, mid, hi, !*first);
  if (!second.ok()) return second.status();
  return true;
}

Result<bool> ReplayVerifier::DeliverHalves(const platform::Context& op, Verification& v, size_t lo,
                                           size_t mid, size_t hi) {
  Result<bool> first = Deliver(op, v, lo, mid, false);
  if (!first.ok()) return first.status();
  // The whole was unanswered or not sent, not refused, so the first half going through says
  // nothing about this one.
  Result<bool> second = Deliver(op, v, mid, hi, false);
  if (!second.ok()) return second.status();
  return *first || *second;
}

Status ReplayVerifier::DropProvenRefused(const platform::Context& op, const Verification& v) {
  for (const Verification::Suspect& s : v.suspects) {
    const uint64_t seq = v.seqs[s.i];
    bool taken = false;
    // An untried suspect goes alone, then the control, then alone again; a tried one has its first
    // refusal from Deliver and starts at the control. Being taken in either round clears it.
    for (int round = s.tried ? 1 : 0; round < 2 && !taken; ++round) {
      if (round == 1) {
        if (Status st = SendControl(op); !st.ok()) return st;
      }
      Result<Answer> a = SendRange(op, seq, seq);
      if (!a.ok()) return a.status();
      if (*a == Answer::kUnanswered) return NoAnswer();
      if (*a == Answer::kTaken) {
        taken = true;
        NoteControl(seq);
      }
    }
    if (taken) continue;
    // Only a request refused in both rounds gets here; an error above returns first and leaves
    // this suspect and the later ones in the replay.
    std::optional<ingest::PutEventsRequest> dropped = replay_.Take(seq);
    if (dropped) LogDropped(*dropped);
    if (dropped_ != nullptr) dropped_->Increment();
  }
  return Status();
}

void ReplayVerifier::NoteControl(uint64_t seq) {
  ingest::PutEventsRequest req;
  std::string key;
  // If the number is no longer kept, the earlier control stands. The key is stored with the
  // request so that Superseded can compare objects later.
  if (!replay_.Get(seq, &req, &key)) return;
  control_ = std::move(req);
  control_key_ = std::move(key);
}

Status ReplayVerifier::SendControl(const platform::Context& op) {
  if (!control_) {
    log_.Error("error while sending event: no event the service took to judge a refusal by");
    return platform::rpc::EndOfStream();
  }
  // The write's result can be ignored: a failed write shows in the outcome's `written`, and
  // SendIsolated then does not answer kTaken.
  Result<Answer> a =
      SendIsolated(op, [&](const IsolatedStreams::WriteFn& write) { (void)write(*control_); });
  if (!a.ok()) return a.status();
  if (*a != Answer::kTaken) {
    log_.Error("error while sending event: the service refuses an event it took before");
    return platform::rpc::EndOfStream();
  }
  return Status();
}

Result<ReplayVerifier::Answer> ReplayVerifier::SendRange(const platform::Context& op,
                                                         uint64_t first, uint64_t last) {
  return SendIsolated(op, [&](const IsolatedStreams::WriteFn& write) {
    (void)replay_.ForEachIn(first, last, [&](const ingest::PutEventsRequest& req, uint64_t) {
      // An error from the callback stops the walk at the first failed write; the outcome of the
      // stream, not this status, decides the answer.
      return write(req) ? Status() : NoStream();
    });
  });
}

Result<ReplayVerifier::Answer> ReplayVerifier::SendIsolated(
    const platform::Context& op, const std::function<void(const IsolatedStreams::WriteFn&)>& body) {
  Result<IsolatedStreams::Outcome> o = streams_.RunIsolated(op, body);
  if (!o.ok()) return o.status();
  if (!o->answered) {
    log_.Infof("no answer to a closed event stream within %lldms: halving its group",
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(close_timeout_).count()));
    return Answer::kUnanswered;
  }
  // OK without every write sent proves nothing about the rest, so it counts as unanswered and the
  // group is halved, not noted as taken.
  if (o->status.ok()) return o->written ? Answer::kTaken : Answer::kUnanswered;
  if (CannotTakeEventsNow(o->status.error_code())) {
    log_.WithError(platform::rpc::EndOfStream())
        .WithField("grpc.code", platform::rpc::CodeName(o->status.error_code()))
        .Error("error while sending event: the service cannot take events now");
    return platform::rpc::EndOfStream();
  }
  return Answer::kRefused;
}

// Unlike the EndOfStream of the other failures, this error can be found as a WriteTimeoutError.
Status ReplayVerifier::NoAnswer() {
  Status err = TimedOut("no answer to a closed event stream within ", close_timeout_);
  log_.WithError(err).Error("error while sending event");
  return err;
}

void ReplayVerifier::LogDropped(const ingest::PutEventsRequest& req) {
  const auto& ev = req.event();
  auto l = log_.WithField("resourceType", ev.resource_type().resource())
               .WithField("eventType", ingest::EventType_Name(ev.event_type()));
  // JSON that does not parse still gets its drop logged, with the resource and event type alone.
  auto obj = platform::kube::ParseJSON(ev.object_json());
  if (obj.ok() && obj->is_object()) {
    auto text = [](const nlohmann::json& j, const char* key) {
      auto f = j.find(key);
      // The type is checked first because get<std::string>() throws on a value that is not a
      // string.
      return f != j.end() && f->is_string() ? f->get<std::string>() : std::string();
    };
    auto meta = obj->find("metadata");
    // Named, not a temporary, so that `m` can refer to it when the metadata is missing; namespace
    // and name are then logged empty.
    const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json& m = meta != obj->end() && meta->is_object() ? *meta : empty;
    l = l.WithField("kind", text(*obj, "kind"))
            .WithField("namespace", text(m, "namespace"))
            .WithField("name", text(m, "name"));
  }
  l.Error("event dropped from the replay: the control plane refused it on a stream of its own");
}

}  // namespace agent::pkg::event::stream
