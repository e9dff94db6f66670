/*
 * Plays a Lease holder against a competing writer and checks how its renewals react. An elector
 * acquires and renews on a second thread through a client that counts its reads and writes, while
 * the test thread polls those counters and changes the stored Lease through the fake client
 * underneath. Because the test's own calls bypass the counters, the counts belong to the elector
 * alone. Each parameter supplies one outside change and says whether the holder should survive it.
 */
#include "platform/manager/leader_election.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/context/scope_exit.h"
#include "platform/context/testing/eventually.h"
#include "platform/kube/testing/fake_client.h"
#include "platform/kube/testing/forwarding_client.h"

namespace platform::manager {
namespace {

using platform::testing::Eventually;

const kube::GroupVersionResource kLeaseResource{"coordination.k8s.io", "v1", "leases"};

// Counts the Lease's reads and writes.
class CountingClient : public kube::testing::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  // Counted before forwarding, so a read that fails counts too.
  Result<kube::Unstructured> Get(const Context& ctx, const kube::GroupVersionResource& gvr,
                                 const std::string& ns, const std::string& name,
                                 const kube::GetOptions& o, const std::string& sub) override {
    ++gets;
    return ForwardingClient::Get(ctx, gvr, ns, name, o, sub);
  }
  // Counts attempts: a write refused with a conflict adds one as well.
  Result<kube::Unstructured> Update(const Context& ctx, const kube::GroupVersionResource& gvr,
                                    const std::string& ns, const kube::Unstructured& obj,
                                    const kube::UpdateOptions& o) override {
    ++updates;
    return ForwardingClient::Update(ctx, gvr, ns, obj, o);
  }
  // Atomic because the renewing thread increments them while the test thread polls.
  std::atomic<int> gets{0}, updates{0};
};

// Timings are short but keep their order, lease over deadline over retry. At a 5 ms retry period,
// five renewals need roughly 25 ms of waiting, and a 500 ms deadline leaves room for many attempts
// before the lead is given up.
LeaderElectionConfig ElectionConfig(const std::string& identity) {
  LeaderElectionConfig c;
  c.name = "agent.qalm.example";
  c.namespace_ = "agent-ns";
  c.identity = identity;
  c.lease_duration = std::chrono::milliseconds(1000);
  c.renew_deadline = std::chrono::milliseconds(500);
  c.retry_period = std::chrono::milliseconds(5);
  return c;
}

// A failed read marks the test as failed and yields an empty object, so the caller still gets a
// value to work on.
kube::Unstructured StoredLease(kube::testing::FakeClient& api) {
  auto l = api.Get(Context::Background(), kLeaseResource, "agent-ns", "agent.qalm.example", {}, "");
  EXPECT_TRUE(l.ok());
  return l.ok() ? *l : kube::Unstructured();
}

// Another writer of the Lease between two renewals, and what the holder's
// next renewals do about it.
struct WriterCase {
  // Becomes the suffix of the generated test's name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  // Changes the Lease as another writer would; nullptr: nobody does.
  void (*other_write)(kube::Unstructured& lease);
  // Selects how the renewals must end: with OK after a cancel, or by themselves with
  // LeaderElectionLost().
  bool still_held;
};

class LeaderElectionTest : public ::testing::TestWithParam<WriterCase> {};

TEST_P(LeaderElectionTest, TheHolderRenewsWithoutReadingUntilAnotherWrites) {
  auto api = std::make_shared<kube::testing::FakeClient>();
  api->Serve(kLeaseResource, "Lease", true);
  auto counting = std::make_shared<CountingClient>(api);
  LeaderElector elector(counting, ElectionConfig("a"), log_::KVLogger());
  ASSERT_TRUE(elector.Acquire(Context::Background()).ok());
  ASSERT_EQ(counting->gets, 1);  // found none, created it

  auto [ctx, cancel] = WithCancel(Context::Background());
  Status renewed;
  // The thread writes `renewed` and the test reads it only after join(), which is what makes the
  // plain variable sufficient.
  std::thread renewing([&, ctx = ctx] { renewed = elector.Renew(ctx); });
  // A failed assertion returns early: the renewals end and are awaited then too.
  ScopeExit awaited([&renewing, cancel = cancel] {
    // Cancel comes before join, or the join could wait on a renewal loop that nobody ends. The
    // joinable() check covers the branches below that have joined already, as a second join would
    // throw.
    cancel();
    if (renewing.joinable()) renewing.join();
  });
  // Renewals write the Lease they wrote last: no read between them.
  EXPECT_TRUE(Eventually([&] { return counting->updates >= 5; }));
  EXPECT_EQ(counting->gets, 1);

  if (GetParam().other_write != nullptr) {
    kube::Unstructured lease = StoredLease(*api);
    GetParam().other_write(lease);
    ASSERT_TRUE(api->Update(Context::Background(), kLeaseResource, "agent-ns", lease, {}).ok());
    // The next renewal's write conflicts, and it reads the Lease.
    EXPECT_TRUE(Eventually([&] { return counting->gets >= 2; }));
  }
  if (GetParam().still_held) {
    // Counted from here because the five earlier updates would satisfy a fixed target at once: at
    // 7 writes so far, this waits for 12.
    const int writes = counting->updates;
    EXPECT_TRUE(Eventually([&] { return counting->updates >= writes + 5; }));
    // One read from Acquire and at most one more after the conflict: renewals go back to writing
    // without reading.
    EXPECT_LE(counting->gets, 2);
    EXPECT_EQ(StoredLease(*api).Field({"spec", "holderIdentity"})->get<std::string>(), "a");
    cancel();
    renewing.join();
    EXPECT_TRUE(renewed.ok()) << renewed.message();
  } else {
    // Nothing renews within the renew deadline: the lease is lost.
    renewing.join();
    // No cancel preceded the join, so Renew returned by its own decision.
    EXPECT_EQ(renewed, LeaderElectionLost());
    EXPECT_EQ(StoredLease(*api).Field({"spec", "holderIdentity"})->get<std::string>(), "b");
    cancel();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, LeaderElectionTest,
    ::testing::Values(WriterCase{"nobody", nullptr, true},
                      WriterCase{"an_annotation",
                                 [](kube::Unstructured& l) {
                                   // Touches metadata only: the holder's next write conflicts, yet
                                   // the Lease it then reads still names "a".
                                   l.SetNested({"metadata", "annotations", "x"}, "y");
                                 },
                                 true},
                      WriterCase{"another_holder",
                                 [](kube::Unstructured& l) {
                                   l.SetNested({"spec", "holderIdentity"}, "b");
                                   // An hour, far beyond the test's run, so "a" cannot regain the
                                   // Lease by finding it expired.
                                   l.SetNested({"spec", "leaseDurationSeconds"}, 3600);
                                 },
                                 false}),
    [](const ::testing::TestParamInfo<WriterCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace platform::manager
