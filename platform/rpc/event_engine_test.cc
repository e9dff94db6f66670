#include "platform/rpc/event_engine.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context/testing/eventually.h"
#include "platform/context/testing/fake_clock.h"

namespace platform::rpc {
namespace {

using grpc_event_engine::experimental::EventEngine;
using platform::testing::Consistently;
using platform::testing::Eventually;
using namespace std::chrono_literals;

// Before any gRPC object of this binary is made, as the agent installs it.
const bool kOwnEngine = (UseOwnEventEngine(), true);

// The names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// A call to gRPC's own health service of an in-process server, over
// loopback TCP: channels, the server and their timers all run on the
// installed engine. gRPC's engine would have started its threads with the
// first channel.
TEST(EventEngineTest, CallsGoThroughWithoutGrpcsOwnEngineThreads) {
  ASSERT_TRUE(kOwnEngine);
  grpc::EnableDefaultHealthCheckService(true);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // The health service serves from this queue on a thread of its own.
  std::unique_ptr<grpc::ServerCompletionQueue> server_cq = builder.AddCompletionQueue();
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::TemplatedGenericStub<grpc::ByteBuffer, grpc::ByteBuffer> stub(channel);
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::CompletionQueue cq;
    // An empty HealthCheckRequest asks after the server as a whole.
    grpc::ByteBuffer request(nullptr, 0);
    auto call = stub.PrepareUnaryCall(&ctx, "/grpc.health.v1.Health/Check", request, &cq);
    call->StartCall();
    grpc::ByteBuffer response;
    grpc::Status status;
    call->Finish(&response, &status, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    ASSERT_TRUE(status.ok()) << status.error_message();
    grpc::Slice slice;
    ASSERT_TRUE(response.DumpToSingleSlice(&slice).ok());
    // HealthCheckResponse{status: SERVING}.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(slice.begin()), slice.size()),
              std::string("\x08\x01"));
  }
  for (const std::string& name : ThreadNames()) {
    EXPECT_NE(name, "event_engine");
    EXPECT_NE(name, "timer_manager");
  }
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  server_cq->Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (server_cq->Next(&tag, &ok)) {
  }
}

// What ran, in order.
struct Record {
  std::mutex mu;
  std::vector<std::string> ran;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    ran.push_back(s);
  }
  std::vector<std::string> Ran() {
    std::lock_guard<std::mutex> l(mu);
    return ran;
  }
};

TEST(EventEngineTest, ClosuresRunOnTheEnginesThreadsNotTheCallers) {
  auto engine = NewEventEngine();
  EXPECT_FALSE(engine->IsWorkerThread());
  std::atomic<bool> ran{false}, on_worker{false};
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> other_thread{false};
  engine->Run([&] {
    on_worker = engine->IsWorkerThread();
    other_thread = std::this_thread::get_id() != caller;
    ran = true;
  });
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_TRUE(on_worker);
  EXPECT_TRUE(other_thread);
}

// Delayed closures run in the order of their times, none before its time,
// and a cancelled one never; Cancel says whether it stopped one. The time is
// a fake clock's, moved on step by step.
TEST(EventEngineTest, DelayedClosuresRunInTimeOrderUnlessCancelled) {
  auto clock = std::make_shared<platform::testing::FakeClock>();
  auto engine = NewEventEngine(clock);
  Record record;
  const auto start = clock->Now();
  std::mutex mu;
  std::vector<platform::Clock::duration> waited;
  auto after = [&](EventEngine::Duration d, const std::string& name) {
    return engine->RunAfter(d, [&, d, name] {
      {
        std::lock_guard<std::mutex> l(mu);
        waited.push_back(clock->Now() - start - d);
      }
      record.Add(name);
    });
  };
  after(400ms, "c");
  const auto first = after(0ms, "a");
  const auto cancelled = after(300ms, "cancelled");
  after(200ms, "b");
  const auto never = after(std::chrono::duration_cast<EventEngine::Duration>(1h), "never");
  // A duration beyond the clock's range is never, not an overflow to now.
  const auto beyond = after(EventEngine::Duration::max(), "beyond");
  EXPECT_TRUE(engine->Cancel(cancelled));
  EXPECT_FALSE(engine->Cancel(cancelled));
  using Ran = std::vector<std::string>;
  ASSERT_TRUE(Eventually([&] { return record.Ran() == Ran{"a"}; }));
  clock->Advance(199ms);
  EXPECT_TRUE(Consistently([&] { return record.Ran() == Ran{"a"}; }, 20ms));
  clock->Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return record.Ran() == Ran{"a", "b"}; }));
  // Past the cancelled one's time and up to the last's.
  clock->Advance(200ms);
  ASSERT_TRUE(Eventually([&] { return record.Ran().size() == 3; }));
  EXPECT_EQ(record.Ran(), (Ran{"a", "b", "c"}));
  {
    std::lock_guard<std::mutex> l(mu);
    for (auto w : waited) EXPECT_GE(w, platform::Clock::duration::zero());
  }
  // Ran already: nothing to stop. Another engine's handle stops nothing.
  EXPECT_FALSE(engine->Cancel(first));
  auto other = NewEventEngine();
  EXPECT_FALSE(other->Cancel(never));
  EXPECT_TRUE(engine->Cancel(never));
  EXPECT_TRUE(engine->Cancel(beyond));
  clock->Advance(2h);
  EXPECT_TRUE(Consistently([&] { return record.Ran().size() == 3; }, 20ms));
}

// An engine that goes drops its closures still to run: each is destroyed,
// so it can never run, and what it held is let go. Another engine's,
// on the same timer or on a clock of its own, are its own.
TEST(EventEngineTest, AnEngineThatGoesDropsItsDelayedClosures) {
  auto held = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  auto engine = NewEventEngine();
  engine->RunAfter(std::chrono::duration_cast<EventEngine::Duration>(1h),
                   [held, &ran] { ran = true; });
  auto survivor = NewEventEngine();
  std::atomic<bool> survivor_ran{false};
  survivor->RunAfter(0ms, [&survivor_ran] { survivor_ran = true; });
  auto clock = std::make_shared<platform::testing::FakeClock>();
  auto timed = NewEventEngine(clock);
  auto timed_held = std::make_shared<int>(0);
  timed->RunAfter(1h, [timed_held] {});
  EXPECT_EQ(held.use_count(), 2);
  engine.reset();
  EXPECT_EQ(held.use_count(), 1);
  ASSERT_TRUE(Eventually([&] { return survivor_ran.load(); }));
  EXPECT_FALSE(ran);
  // An engine on a clock of its own stops its timer and drops what it held.
  EXPECT_EQ(timed_held.use_count(), 2);
  timed.reset();
  EXPECT_EQ(timed_held.use_count(), 1);
}

}  // namespace
}  // namespace platform::rpc
