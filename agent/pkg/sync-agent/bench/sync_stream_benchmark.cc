// Event throughput: 100,000 pre-built sync events sent one by one through
// the event stream as the sync agent's sender sends them (cluster id and
// sent time set on each, one Send each, with the object's namespace and
// name as the observer read them, and told that more follow but for the
// last of each round, as a sender draining a backlog is), against a raw
// gRPC client writing the same requests, encoded beforehand, one at a time
// over one PutEvents call.
// Both go over loopback TLS to the same local control plane, which runs in
// a process of its own; each side is timed until the control plane holds
// all its events. The events go in rounds, the two sides taking turns and
// each round's first side alternating, so that a machine whose load changes
// during the run, or a control plane that slows as it fills, weighs on both
// alike. The CPU time of this process (the sender's side; the control plane
// is a process of its own) is reported per event beside the rates, and the
// ratio of each round. The last line is "RESULT key=value ..." for the
// comparison driver (bench/compare.sh).
//
//   build/release/agent/pkg/sync-agent/bench/sync_stream_benchmark [events [rounds]]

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
#include "pb/agent/v1alpha1/ingest/ingest.grpc.pb.h"
#include "platform/rpc/event_engine.h"
#include "test/bench/controlplane_process.h"
#include "test/bench/cpu.h"
#include "test/bench/report.h"

namespace {

using test::bench::Fail;
using Clock = std::chrono::steady_clock;
namespace ingest = qalm::agent::v1alpha1::ingest;

constexpr char kNamespace[] = "bench";

// The name of the ConfigMap of event `i`.
std::string Name(int i) { return "cm-" + std::to_string(i); }

// A ConfigMap event of about 1 KB.
ingest::PutEventsRequest Request(int i) {
  ingest::PutEventsRequest req;
  auto* ev = req.mutable_event();
  ev->mutable_resource_type()->set_version("v1");
  ev->mutable_resource_type()->set_resource("configmaps");
  ev->set_event_type(ingest::RESYNC);
  const std::string name = Name(i);
  ev->set_object_json(
      R"({"apiVersion":"v1","data":{"k":")" + std::string(900, static_cast<char>('a' + i % 26)) +
      R"("},"kind":"ConfigMap","metadata":{"name":")" + name + R"(","namespace":")" + kNamespace +
      R"(","resourceVersion":")" + std::to_string(1000 + i) + R"("}})");
  return req;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Streams `bytes` (each an encoded request) over one PutEvents call; the
// call ends once the server has read them all.
platform::Status RawStream(grpc::GenericStub& stub, const std::vector<std::string>& bytes) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer one");
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, "/qalm.agent.v1alpha1.ingest.Ingest/PutEvents", &cq);
  void* tag = nullptr;
  bool ok = false;
  call->StartCall(reinterpret_cast<void*>(1));
  if (!cq.Next(&tag, &ok) || !ok) return platform::Status::Error("raw call did not start");
  for (const auto& b : bytes) {
    grpc::Slice slice(b);
    grpc::ByteBuffer buf(&slice, 1);
    call->Write(buf, reinterpret_cast<void*>(2));
    if (!cq.Next(&tag, &ok) || !ok) return platform::Status::Error("raw write failed");
  }
  call->WritesDone(reinterpret_cast<void*>(3));
  if (!cq.Next(&tag, &ok) || !ok) return platform::Status::Error("raw half-close failed");
  grpc::ByteBuffer resp;
  call->Read(&resp, reinterpret_cast<void*>(4));
  cq.Next(&tag, &ok);
  grpc::Status st;
  call->Finish(&st, reinterpret_cast<void*>(5));
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (!st.ok()) return platform::Status::Error("raw call: " + st.error_message());
  return {};
}

// The time and CPU one side took for its share of a round.
struct Timed {
  double seconds = 0;
  double cpu = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 6);
  // First, while this process has one thread.
  auto cp = test::bench::ControlPlaneProcess::Start();
  if (!cp.ok()) return Fail("control plane", cp.status());
  // Both sides run gRPC's closures where the agent's process runs them.
  platform::rpc::UseOwnEventEngine();

  std::vector<ingest::PutEventsRequest> reqs;
  // What the observer read of each object, beside its event.
  std::vector<std::string> names;
  std::vector<std::string> encoded;
  reqs.reserve(count);
  names.reserve(count);
  encoded.reserve(count);
  for (int i = 0; i < count; ++i) {
    reqs.push_back(Request(i));
    names.push_back(Name(i));
    ingest::PutEventsRequest sent = reqs.back();
    sent.mutable_event()->set_cluster_id("cluster-bench");
    *sent.mutable_event()->mutable_agent_sent_time() =
        google::protobuf::util::TimeUtil::GetCurrentTime();
    encoded.push_back(sent.SerializeAsString());
  }
  size_t bytes = 0;
  for (const auto& e : encoded) bytes += e.size();

  // Raw: one channel, one call a round, warmed up by a call of one event.
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = (*cp)->ca_pem();
  auto channel =
      grpc::CreateChannel("localhost:" + std::to_string((*cp)->port()), grpc::SslCredentials(ssl));
  grpc::GenericStub stub(channel);
  if (auto s = RawStream(stub, {encoded[0]}); !s.ok()) return Fail("raw warm-up", s);
  size_t held = 1;

  // Ours: the event stream, warmed up by one event.
  auto log = agent::pkg::sync_agent::bench::QuietLogger();
  auto stream = agent::pkg::sync_agent::bench::OpenStream(**cp, "/tmp", log);
  if (!stream.ok()) return Fail("event stream", stream.status());
  auto send = [&](ingest::PutEventsRequest req, const std::string& name, bool more_follows) {
    // What the sender adds to each event before it sends it.
    req.mutable_event()->set_cluster_id("cluster-bench");
    *req.mutable_event()->mutable_agent_sent_time() =
        google::protobuf::util::TimeUtil::GetCurrentTime();
    return (*stream)->Send(platform::Context::Background(), req,
                           agent::pkg::event::stream::ObjectIdentity(kNamespace, name),
                           more_follows);
  };
  if (auto s = send(reqs[0], names[0], false); !s.ok()) return Fail("stream warm-up", s);
  held += 1;
  (*cp)->WaitForEvents(held, std::chrono::seconds(30));

  bool all = true;
  // Times `run`, which sends `n` events, until the control plane holds
  // them.
  auto timed = [&](auto&& run, size_t n) -> platform::Result<Timed> {
    const auto start = Clock::now();
    const double cpu0 = test::bench::ProcessCPUSeconds();
    if (auto s = run(); !s.ok()) return s;
    held += n;
    all = (*cp)->WaitForEvents(held, std::chrono::minutes(5)) && all;
    return Timed{Seconds(Clock::now() - start), test::bench::ProcessCPUSeconds() - cpu0};
  };
  Timed raw, ours;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    const size_t lo = static_cast<size_t>(count) * r / rounds;
    const size_t hi = static_cast<size_t>(count) * (r + 1) / rounds;
    if (lo == hi) continue;
    auto raw_round = [&]() -> platform::Result<Timed> {
      const std::vector<std::string> part(encoded.begin() + lo, encoded.begin() + hi);
      return timed([&] { return RawStream(stub, part); }, hi - lo);
    };
    auto ours_round = [&]() -> platform::Result<Timed> {
      return timed(
          [&]() -> platform::Status {
            for (size_t i = lo; i < hi; ++i) {
              if (auto s = send(std::move(reqs[i]), names[i], i + 1 < hi); !s.ok()) return s;
            }
            return {};
          },
          hi - lo);
    };
    platform::Result<Timed> a = r % 2 == 0 ? raw_round() : ours_round();
    if (!a.ok()) return Fail(r % 2 == 0 ? "raw stream" : "stream send", a.status());
    platform::Result<Timed> b = r % 2 == 0 ? ours_round() : raw_round();
    if (!b.ok()) return Fail(r % 2 == 0 ? "stream send" : "raw stream", b.status());
    const Timed& raw_r = r % 2 == 0 ? *a : *b;
    const Timed& ours_r = r % 2 == 0 ? *b : *a;
    raw.seconds += raw_r.seconds;
    raw.cpu += raw_r.cpu;
    ours.seconds += ours_r.seconds;
    ours.cpu += ours_r.cpu;
    ratios.push_back(raw_r.seconds / ours_r.seconds);
  }
  (*stream)->Close();

  double raw_rate = count / raw.seconds, ours_rate = count / ours.seconds;
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios.size() % 2 == 1
                            ? ratios[ratios.size() / 2]
                            : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
  std::printf("events: %d in %zu rounds, %.2f MB encoded (%.0f B an event)\n", count, ratios.size(),
              bytes / 1e6, static_cast<double>(bytes) / count);
  std::printf("raw gRPC client, one call:  %9.0f events/s (%.2f s, %.1f us of CPU an event)\n",
              raw_rate, raw.seconds, raw.cpu * 1e6 / count);
  std::printf("event stream, one by one:   %9.0f events/s (%.2f s, %.1f us of CPU an event)%s\n",
              ours_rate, ours.seconds, ours.cpu * 1e6 / count, all ? "" : " (not all arrived)");
  std::printf("ratio stream/raw:           %9.2f (rounds: median %.2f, %.2f to %.2f)\n",
              ours_rate / raw_rate, median, ratios.front(), ratios.back());
  std::printf("CPU ratio raw/stream:       %9.2f\n", raw.cpu / ours.cpu);
  std::printf(
      "RESULT events=%d raw_events_per_second=%.0f stream_events_per_second=%.0f "
      "raw_cpu_seconds=%.4f stream_cpu_seconds=%.4f\n",
      count, raw_rate, ours_rate, raw.cpu, ours.cpu);
  return all ? 0 : 1;
}
