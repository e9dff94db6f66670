// Event throughput: 100,000 pre-built sync events sent one by one through
// the event stream as the sync agent's sender sends them (cluster id and
// sent time set on each, one Send each, with the object's namespace and
// name as the observer read them, and told that more follow but for the
// last of each round, as a sender draining a backlog is), against a raw
// gRPC client writing the same requests, encoded beforehand, one at a time
// over one PutEvents call with the same hint (what a sender of its own on
// gRPC would write: the like-for-like figure), and, for reference, the
// same raw client writing each event at once, without the hint, and the
// same raw client with the hint stamping and encoding each request as it
// sends it (the encoding the stream does too, which the like-for-like
// side has done beforehand).
// All go over loopback TLS to the same local control plane, which runs in
// a process of its own; each side is timed until the control plane holds
// all its events. The events go in rounds, the sides taking turns and each
// round's first side rotating, so that a machine whose load changes
// during the run, or a control plane that slows as it fills, weighs on both
// alike. The CPU time of this process (the sender's side; the control plane
// is a process of its own) is reported per event beside the rates, and the
// ratios of the rounds. The last line is "RESULT key=value ..." for the
// comparison driver (bench/compare.sh).
//
// Then each side's latency: 2,000 events (by default) sent one at a time,
// each timed until the control plane holds it, the sides taking turns
// event by event; p50 and p99 of each, and ours less the raw client's.
//
//   build/release/agent/pkg/sync-agent/bench/sync_stream_benchmark [events [rounds [latency]]]

#include <google/protobuf/util/time_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/pkg/event/stream/replay.h"
#include "agent/pkg/sync-agent/bench/event_stream.h"
#include "extension-framework/pkg/pelagon/pelagon.h"
#include "pb/agent/v1alpha1/ingest/ingest.grpc.pb.h"
#include "test/bench/controlplane_process.h"
#include "test/bench/cpu.h"
#include "test/bench/report.h"

namespace {

using test::bench::Fail;
using Clock = std::chrono::steady_clock;
namespace ingest = qalm::agent::v1alpha1::ingest;

constexpr char kNamespace[] = "bench";

// The name of the ConfigMap of event `i` of the events named `prefix`.
std::string Name(int i, const char* prefix = "cm-") { return prefix + std::to_string(i); }

// A ConfigMap event of about 1 KB, of the object named `name`.
ingest::PutEventsRequest Request(int i, const std::string& name) {
  ingest::PutEventsRequest req;
  auto* ev = req.mutable_event();
  ev->mutable_resource_type()->set_version("v1");
  ev->mutable_resource_type()->set_resource("configmaps");
  ev->set_event_type(ingest::RESYNC);
  ev->set_object_json(
      R"({"apiVersion":"v1","data":{"k":")" + std::string(900, static_cast<char>('a' + i % 26)) +
      R"("},"kind":"ConfigMap","metadata":{"name":")" + name + R"(","namespace":")" + kNamespace +
      R"(","resourceVersion":")" + std::to_string(1000 + i) + R"("}})");
  return req;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What the sender adds to each event before it sends it.
void Stamp(ingest::PutEventsRequest& req) {
  req.mutable_event()->set_cluster_id("cluster-bench");
  *req.mutable_event()->mutable_agent_sent_time() =
      google::protobuf::util::TimeUtil::GetCurrentTime();
}

// One PutEvents call of the raw client, driven over a completion queue of
// its own, one operation at a time.
class RawCall {
 public:
  explicit RawCall(grpc::GenericStub& stub) {
    ctx_.AddMetadata("authorization", "Bearer one");
    call_ = stub.PrepareCall(&ctx_, "/qalm.agent.v1alpha1.ingest.Ingest/PutEvents", &cq_);
    call_->StartCall(this);
    ok_ = Await();
  }
  ~RawCall() {
    if (!finished_) (void)Finish();
  }
  RawCall(const RawCall&) = delete;
  RawCall& operator=(const RawCall&) = delete;

  // Writes one encoded request (copied into a slice of its own, as a
  // client's message is); `hinted` sets gRPC's buffer hint.
  bool Write(const std::string& bytes, bool hinted) {
    return WriteSlice(grpc::Slice(bytes), hinted);
  }

  // Writes one request, `req` stamped and encoded now into a slice of its
  // own (as gRPC encodes a message), with the hint.
  bool WriteEncoding(ingest::PutEventsRequest req, bool hinted) {
    Stamp(req);
    grpc::Slice slice(req.ByteSizeLong());
    req.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(slice.begin()));
    return WriteSlice(std::move(slice), hinted);
  }

  // Half-closes the call and waits for its answer.
  platform::Status Finish() {
    finished_ = true;
    if (!ok_) return platform::Status::Error("raw call failed");
    call_->WritesDone(this);
    if (!Await()) return platform::Status::Error("raw half-close failed");
    grpc::ByteBuffer resp;
    call_->Read(&resp, this);
    (void)Await();
    grpc::Status st;
    call_->Finish(&st, this);
    (void)Await();
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
    if (!st.ok()) return platform::Status::Error("raw call: " + st.error_message());
    return {};
  }

 private:
  // Writes `slice`, with gRPC's buffer hint when `hinted`, and waits for it.
  bool WriteSlice(grpc::Slice slice, bool hinted) {
    if (!ok_) return false;
    grpc::ByteBuffer buf(&slice, 1);
    grpc::WriteOptions options;
    if (hinted) options.set_buffer_hint();
    call_->Write(buf, options, this);
    ok_ = Await();
    return ok_;
  }

  bool Await() {
    void* tag = nullptr;
    bool ok = false;
    return cq_.Next(&tag, &ok) && ok;
  }

  grpc::ClientContext ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  bool ok_ = false;
  bool finished_ = false;
};

// Streams `bytes` (each an encoded request) over one PutEvents call; the
// call ends once the server has read them all. With `hinted`, every write
// but the last carries gRPC's buffer hint, as the event stream's do.
platform::Status RawStream(grpc::GenericStub& stub, const std::vector<std::string>& bytes,
                           bool hinted) {
  RawCall call(stub);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!call.Write(bytes[i], hinted && i + 1 < bytes.size())) {
      return platform::Status::Error("raw write failed");
    }
  }
  return call.Finish();
}

// The q-quantile of `v` (sorted here), in microseconds from seconds.
double QuantileUs(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i] * 1e6;
}

// Events to send: each request as the observer hands it to the sender,
// what the observer read of its object, and the request as the sender
// sends it (cluster id and sent time set), encoded.
struct Events {
  std::vector<ingest::PutEventsRequest> reqs;
  std::vector<std::string> names;
  std::vector<std::string> encoded;
};

Events Make(int count, const char* prefix) {
  Events out;
  out.reqs.reserve(count);
  out.names.reserve(count);
  out.encoded.reserve(count);
  for (int i = 0; i < count; ++i) {
    out.names.push_back(Name(i, prefix));
    out.reqs.push_back(Request(i, out.names.back()));
    ingest::PutEventsRequest sent = out.reqs.back();
    Stamp(sent);
    out.encoded.push_back(sent.SerializeAsString());
  }
  return out;
}

// The time and CPU one side took for its share of a round.
struct Timed {
  double seconds = 0;
  double cpu = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 8);
  const int latency_count = std::max(1, argc > 3 ? std::atoi(argv[3]) : 2000);
  // First, while this process has one thread.
  auto cp = test::bench::ControlPlaneProcess::Start();
  if (!cp.ok()) return Fail("control plane", cp.status());
  // Both sides run on gRPC as the agent's process sets it up (its closures
  // where the agent runs them, its locks as the agent's build takes them).
  extension_framework::pkg::pelagon::PrepareGrpc();

  Events all = Make(count, "cm-");
  Events lat = Make(latency_count, "lat-");
  std::vector<ingest::PutEventsRequest>& reqs = all.reqs;
  const std::vector<std::string>& names = all.names;
  const std::vector<std::string>& encoded = all.encoded;
  size_t bytes = 0;
  for (const auto& e : encoded) bytes += e.size();

  // Raw: one channel, one call a round, warmed up by a call of one event.
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = (*cp)->ca_pem();
  auto channel =
      grpc::CreateChannel("localhost:" + std::to_string((*cp)->port()), grpc::SslCredentials(ssl));
  grpc::GenericStub stub(channel);
  if (auto s = RawStream(stub, {encoded[0]}, true); !s.ok()) return Fail("raw warm-up", s);
  size_t held = 1;

  // Ours: the event stream, warmed up by one event.
  auto log = agent::pkg::sync_agent::bench::QuietLogger();
  auto stream = agent::pkg::sync_agent::bench::OpenStream(**cp, "/tmp", log);
  if (!stream.ok()) return Fail("event stream", stream.status());
  auto send = [&](ingest::PutEventsRequest req, const std::string& name, bool more_follows) {
    Stamp(req);
    return (*stream)->Send(platform::Context::Background(), req,
                           agent::pkg::event::stream::ObjectIdentity(kNamespace, name),
                           more_follows);
  };
  if (auto s = send(reqs[0], names[0], false); !s.ok()) return Fail("stream warm-up", s);
  held += 1;
  (*cp)->WaitForEvents(held, std::chrono::seconds(30));

  bool arrived = true;
  // Times `run`, which sends `n` events, until the control plane holds
  // them.
  auto timed = [&](auto&& run, size_t n) -> platform::Result<Timed> {
    const auto start = Clock::now();
    const double cpu0 = test::bench::ProcessCPUSeconds();
    if (auto s = run(); !s.ok()) return s;
    held += n;
    arrived = (*cp)->WaitForEvents(held, std::chrono::minutes(5)) && arrived;
    return Timed{Seconds(Clock::now() - start), test::bench::ProcessCPUSeconds() - cpu0};
  };
  // The sides of a round: the raw client with the hint, the event stream
  // and the raw client without the hint.
  enum Side { kRaw, kOurs, kRawUnhinted, kRawEncoding, kSides };
  constexpr const char* kSideNames[kSides] = {"raw stream", "stream send", "unhinted raw stream",
                                              "encoding raw stream"};
  Timed total[kSides];
  // raw / ours and unhinted raw / ours, of each round.
  std::vector<double> ratios, unhinted_ratios;
  for (int r = 0; r < rounds; ++r) {
    const size_t lo = static_cast<size_t>(count) * r / rounds;
    const size_t hi = static_cast<size_t>(count) * (r + 1) / rounds;
    if (lo == hi) continue;
    // Copies of the requests the stream is given, for the raw client that
    // encodes them as it sends them, made before any side's clock starts.
    std::vector<ingest::PutEventsRequest> to_encode(reqs.begin() + lo, reqs.begin() + hi);
    auto run = [&](Side side) -> platform::Result<Timed> {
      if (side == kOurs) {
        return timed(
            [&]() -> platform::Status {
              for (size_t i = lo; i < hi; ++i) {
                if (auto s = send(std::move(reqs[i]), names[i], i + 1 < hi); !s.ok()) return s;
              }
              return {};
            },
            hi - lo);
      }
      if (side == kRawEncoding) {
        return timed(
            [&]() -> platform::Status {
              RawCall call(stub);
              for (size_t i = 0; i < to_encode.size(); ++i) {
                if (!call.WriteEncoding(std::move(to_encode[i]), i + 1 < to_encode.size())) {
                  return platform::Status::Error("raw write failed");
                }
              }
              return call.Finish();
            },
            hi - lo);
      }
      const std::vector<std::string> part(encoded.begin() + lo, encoded.begin() + hi);
      return timed([&] { return RawStream(stub, part, side == kRaw); }, hi - lo);
    };
    Timed round[kSides];
    // Each side leads one round in four.
    for (int k = 0; k < kSides; ++k) {
      const Side side = static_cast<Side>((r + k) % kSides);
      auto t = run(side);
      if (!t.ok()) return Fail(kSideNames[side], t.status());
      round[side] = *t;
      total[side].seconds += t->seconds;
      total[side].cpu += t->cpu;
    }
    ratios.push_back(round[kRaw].seconds / round[kOurs].seconds);
    unhinted_ratios.push_back(round[kRawUnhinted].seconds / round[kOurs].seconds);
  }

  // Latency: one event at a time, each timed from its send until the
  // control plane holds it (the question to the control plane's process
  // and its answer are in both sides' figures alike). The sides take turns
  // event by event, each leading every other one; the raw client writes
  // each at once on one call, its requests encoded beforehand.
  std::vector<double> latency[2];
  {
    RawCall call(stub);
    for (int i = 0; i < latency_count; ++i) {
      for (int k = 0; k < 2; ++k) {
        const bool ours = (i + k) % 2 == 1;
        const auto start = Clock::now();
        if (ours) {
          if (auto s = send(std::move(lat.reqs[i]), lat.names[i], false); !s.ok()) {
            return Fail("stream latency", s);
          }
        } else if (!call.Write(lat.encoded[i], false)) {
          return Fail("raw latency", platform::Status::Error("raw write failed"));
        }
        ++held;
        arrived = (*cp)->WaitForEvents(held, std::chrono::seconds(30)) && arrived;
        latency[ours ? 1 : 0].push_back(Seconds(Clock::now() - start));
      }
    }
    if (auto s = call.Finish(); !s.ok()) return Fail("raw latency", s);
  }
  (*stream)->Close();

  auto rate = [&](Side side) { return count / total[side].seconds; };
  auto cpu_us = [&](Side side) { return total[side].cpu * 1e6 / count; };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf("events: %d in %zu rounds, %.2f MB encoded (%.0f B an event)\n", count, ratios.size(),
              bytes / 1e6, static_cast<double>(bytes) / count);
  std::printf(
      "the raw client's requests are encoded beforehand (outside its time and CPU), "
      "the stream's as it sends them\n");
  std::printf("raw gRPC client, hinted:    %9.0f events/s (%.2f s, %.1f us of CPU an event)\n",
              rate(kRaw), total[kRaw].seconds, cpu_us(kRaw));
  std::printf("event stream, one by one:   %9.0f events/s (%.2f s, %.1f us of CPU an event)%s\n",
              rate(kOurs), total[kOurs].seconds, cpu_us(kOurs),
              arrived ? "" : " (not all arrived)");
  std::printf("raw gRPC client, unhinted:  %9.0f events/s (%.2f s, %.1f us of CPU an event)\n",
              rate(kRawUnhinted), total[kRawUnhinted].seconds, cpu_us(kRawUnhinted));
  std::printf("raw gRPC client, encoding:  %9.0f events/s (%.2f s, %.1f us of CPU an event)\n",
              rate(kRawEncoding), total[kRawEncoding].seconds, cpu_us(kRawEncoding));
  std::printf("ratio stream/raw:           %9.2f (rounds: median %.2f, %.2f to %.2f)\n",
              rate(kOurs) / rate(kRaw), median(ratios),
              *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  std::printf("CPU an event stream/raw:    %9.2f\n", total[kOurs].cpu / total[kRaw].cpu);
  std::printf("ratio stream/unhinted raw:  %9.2f (rounds: median %.2f)\n",
              rate(kOurs) / rate(kRawUnhinted), median(unhinted_ratios));
  std::printf("ratio stream/encoding raw:  %9.2f, CPU an event %.2f (for reference)\n",
              rate(kOurs) / rate(kRawEncoding), total[kOurs].cpu / total[kRawEncoding].cpu);
  const double raw_p50 = QuantileUs(latency[0], 0.5), raw_p99 = QuantileUs(latency[0], 0.99);
  const double our_p50 = QuantileUs(latency[1], 0.5), our_p99 = QuantileUs(latency[1], 0.99);
  std::printf("latency, %d events one at a time, sent to held by the control plane:\n",
              latency_count);
  std::printf("raw gRPC client, at once:   p50 %7.1f us, p99 %7.1f us (encoded beforehand)\n",
              raw_p50, raw_p99);
  std::printf("event stream, one by one:   p50 %7.1f us, p99 %7.1f us\n", our_p50, our_p99);
  std::printf("latency stream - raw:       p50 %+7.1f us, p99 %+7.1f us\n", our_p50 - raw_p50,
              our_p99 - raw_p99);
  std::printf(
      "RESULT events=%d raw_events_per_second=%.0f stream_events_per_second=%.0f "
      "unhinted_raw_events_per_second=%.0f raw_cpu_seconds=%.4f stream_cpu_seconds=%.4f "
      "unhinted_raw_cpu_seconds=%.4f encoding_raw_events_per_second=%.0f "
      "encoding_raw_cpu_seconds=%.4f latency_events=%d raw_latency_p50_us=%.1f "
      "raw_latency_p99_us=%.1f stream_latency_p50_us=%.1f stream_latency_p99_us=%.1f\n",
      count, rate(kRaw), rate(kOurs), rate(kRawUnhinted), total[kRaw].cpu, total[kOurs].cpu,
      total[kRawUnhinted].cpu, rate(kRawEncoding), total[kRawEncoding].cpu, latency_count, raw_p50,
      raw_p99, our_p50, our_p99);
  return arrived ? 0 : 1;
}
