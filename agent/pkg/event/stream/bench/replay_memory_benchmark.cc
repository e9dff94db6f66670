// Fills an event stream's replay buffer, at its production bound, with
// small requests of distinct objects, as a cluster of many small objects
// does, and reports the heap it holds against the bound, and what a
// verification adds on top (the requests' numbers it holds).
//
//   replay_memory_benchmark [requests]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/pkg/event/stream/replay.h"
#include "agent/pkg/event/stream/stream.h"
#include "test/bench/memory.h"

namespace {

namespace stream = agent::pkg::event::stream;
namespace ingest = qalm::agent::v1alpha1::ingest;

// A small ConfigMap event, about 145 bytes serialized.
ingest::PutEventsRequest Small(int i) {
  ingest::PutEventsRequest r;
  auto* ev = r.mutable_event();
  ev->set_cluster_id("c1");
  ev->set_event_type(ingest::MODIFIED);
  ev->mutable_resource_type()->set_version("v1");
  ev->mutable_resource_type()->set_resource("configmaps");
  ev->set_object_json(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"object-)" +
                      std::to_string(i) + R"(","namespace":"bench"},"data":{"k":"v"}})");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40000;
  const size_t bound = stream::StreamOptions{}.replay_bytes;
  const size_t before = test::bench::HeapInUseBytes();
  size_t held = 0;
  size_t serialized = 0;
  size_t kept = 0;
  size_t with_numbers = 0;
  {
    stream::ReplayBuffer replay(bound);
    for (int i = 0; i < requests; ++i) replay.Add(Small(i), static_cast<uint64_t>(i));
    held = test::bench::HeapInUseBytes() - before;
    kept = replay.size();
    (void)replay.ForEach([&](const ingest::PutEventsRequest& r, uint64_t) {
      serialized += r.ByteSizeLong();
      return platform::Status();
    });
    const std::vector<uint64_t> numbers = replay.Numbers();
    with_numbers = test::bench::HeapInUseBytes() - before;
  }
  std::printf("requests: %d written, %zu kept, %zu bytes serialized; bound %zu bytes\n", requests,
              kept, serialized, bound);
  std::printf("heap held: %zu bytes (%.2f of the bound, %.2f of the serialized bytes)\n", held,
              static_cast<double>(held) / bound, static_cast<double>(held) / serialized);
  std::printf("heap during a verification: %zu bytes (%.2f of the bound)\n", with_numbers,
              static_cast<double>(with_numbers) / bound);
  return 0;
}
