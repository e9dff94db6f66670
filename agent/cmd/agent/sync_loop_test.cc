#include "agent/cmd/agent/sync_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "platform/rpc/call.h"

namespace agent::cmd::agent {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Status;

// A sync agent whose runs end with the scripted results in turn; once the
// script is used up, a run waits for its context.
class ScriptedAgent : public pkg::sync_agent::agent::SyncAgent {
 public:
  explicit ScriptedAgent(std::vector<Status> results) : results_(std::move(results)) {}
  void Close() override {}
  platform::Result<platform::manager::ReconcileResult> Reconcile(
      const Context&, const pkg::sync_agent::agent::Request&) override {
    return platform::manager::ReconcileResult{};
  }
  Status Run(const Context& ctx) override {
    size_t i = runs_++;
    if (i < results_.size()) return results_[i];
    ctx.Wait();
    return {};
  }
  void SetResourcesToEmpty(bool) override {}
  void TriggerReconcile(const pkg::sync_agent::agent::Request&, pkg::sync_agent::agent::Duration,
                        pkg::sync_agent::agent::Duration) override {}
  size_t runs() const { return runs_; }

 private:
  std::vector<Status> results_;
  std::atomic<size_t> runs_{0};
};

TEST(SyncLoopTest, RestartsAfterCleanRunsAndEndOfStreamAndStopsOnOtherErrors) {
  const Status wrapped = Status::Wrap("sending: ", platform::rpc::EndOfStream());
  struct Case {
    const char* name;
    std::vector<Status> results;
    bool ok;          // what the loop returns
    size_t min_runs;  // runs started before it returned or was stopped
  } cases[] = {
      {"clean runs restart at once", {Status(), Status()}, true, 3},
      {"end of stream restarts after a pause", {platform::rpc::EndOfStream()}, true, 2},
      {"a wrapped end of stream stops the manager", {wrapped}, false, 1},
      {"another error stops the manager", {Status::Error("boom")}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = std::make_shared<ScriptedAgent>(c.results);
    auto [mgr, stop_mgr] = platform::WithCancel(Context::Background());
    auto [detach, do_detach] = platform::WithCancel(Context::Background());
    std::atomic<int> closed{0};
    auto loop = std::async(std::launch::async, [&, mgr = mgr, detach = detach] {
      return RunSyncLoop(
          mgr, detach, agent, [&] { ++closed; }, platform::log_::Logger());
    });
    if (c.ok) {
      // The loop goes on until the agent waits in its last run.
      auto end = std::chrono::steady_clock::now() + 10s;
      while (agent->runs() < c.min_runs && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout);
      do_detach();
    }
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    Status s = loop.get();
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (!c.ok) {
      EXPECT_EQ(s.message(), c.results.back().message());
    }
    EXPECT_EQ(agent->runs(), c.min_runs);
    EXPECT_EQ(closed, 0) << "the stream is closed only when the manager stops";
  }
}

TEST(SyncLoopTest, ManagerStopClosesTheStreamAndEndsTheLoop) {
  auto agent = std::make_shared<ScriptedAgent>(std::vector<Status>{});
  auto [mgr, stop_mgr] = platform::WithCancel(Context::Background());
  auto [detach, do_detach] = platform::WithCancel(Context::Background());
  std::atomic<int> closed{0};
  auto loop = std::async(std::launch::async, [&, mgr = mgr, detach = detach] {
    return RunSyncLoop(
        mgr, detach, agent, [&] { ++closed; }, platform::log_::Logger());
  });
  while (agent->runs() == 0) std::this_thread::sleep_for(5ms);
  stop_mgr();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(loop.get().ok());
  EXPECT_EQ(closed, 1);
}

}  // namespace
}  // namespace agent::cmd::agent
