/*
 * Runs the manager against a fake API client and real loopback sockets, and checks its start,
 * stop, leader election, HTTP ports and event writing. Most tests take the fake from NewAPI and
 * the settings from Options, build a manager, add runnables that bump atomic counters, and call
 * Start. Start blocks until its context ends or a runnable fails, so tests that must act meanwhile
 * run it on a second thread, poll with Eventually, then cancel and join before they read plain
 * results. Replicas that compete for leadership share one fake client, and with it the lease.
 * Silent TCP connections put load on the served ports while HttpGet asks for pages.
 */
#include "platform/manager/manager.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/context/testing/eventually.h"
#include "platform/kube/errors.h"
#include "platform/kube/testing/fake_client.h"
#include "platform/kube/testing/objects.h"
#include "platform/log/testing/kv_capture.h"
#include "platform/manager/testing/configmaps.h"
#include "platform/manager/testing/loopback.h"
#include "platform/thread/testing/threads.h"
#include "platform/thread/wait.h"

namespace platform::manager {
namespace {

using kube::testing::MakeObject;
using platform::testing::Eventually;

const kube::GroupVersionResource kLeases{"coordination.k8s.io", "v1", "leases"};
// The empty group is the Kubernetes core group, so these are core v1 events and not those of
// events.k8s.io.
const kube::GroupVersionResource kEvents{"", "v1", "events"};
using testing::kCM;

// The body of GET http://127.0.0.1:<port><path>, empty on failure or when
// no answer came within `timeout`.
std::string HttpGet(int port, const std::string& path,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  std::string body;
  CURL* c = curl_easy_init();
  if (!c) return body;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // curl_easy_setopt is variadic and reads this option as a long, so the cast must stay: a wider
  // or narrower integer would be misread.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The unary plus turns the lambda into a plain function pointer, which is what curl expects; a
  // closure object can't go through a variadic call.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
        // curl may hand over the body in several pieces, hence the append. Returning anything but
        // s * n would abort the transfer.
        static_cast<std::string*>(out)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // CURLOPT_FAILONERROR is not set, so the page of an error status comes back as well; the 404
  // check on the probe port relies on that.
  curl_easy_perform(c);
  curl_easy_cleanup(c);
  return body;
}

// A TCP connection to 127.0.0.1:<port> that sends nothing, closed with it.
struct SilentConnection {
  // Stays or becomes -1 when there is no connection, which the destructor and the tests look at.
  int fd = -1;
  explicit SilentConnection(int port) : fd(socket(AF_INET, SOCK_STREAM, 0)) {
    const sockaddr_in a = testing::Loopback(1, port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~SilentConnection() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor twice.
  SilentConnection(const SilentConnection&) = delete;
  SilentConnection& operator=(const SilentConnection&) = delete;
  // True when the server closes the connection within `limit`.
  bool ClosedByServerWithin(std::chrono::seconds limit) const {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    // recv gives 0 only when the peer has closed its side in order. A time-out or a reset gives -1
    // and a received byte gives 1, so these count as not closed.
    return recv(fd, &c, 1, 0) == 0;
  }
};

// `count` connections from 127.0.0.2 to 127.0.0.1:<port> that never send a
// byte, each opened again as soon as the server drops it, until destroyed.
class Flood {
 public:
  // All slots start at -1, so the first pass of Run opens every one. The thread starts in the
  // constructor's body, when the other members already exist for Run to use.
  Flood(int port, int count) : port_(port), fds_(count, -1) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() {
    // The order matters: Run owns fds_ until it has been joined, and only then may the descriptors
    // still open be closed here. Its 20 ms poll keeps the wait short.
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  // Connections made so far.
  int connects() const { return connects_; }

 private:
  // Gives a connected socket that the caller must close, or -1 with nothing left open.
  int Open() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  void Run() {
    // Runs parallel to fds_: entry i describes slot i.
    std::vector<pollfd> p(fds_.size());
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) {
        // A failed Open leaves -1 in the slot and is tried again on the next pass. Reopened
        // connections count too, so connects() can grow beyond the number of slots.
        if (fds_[i] < 0 && (fds_[i] = Open()) >= 0) ++connects_;
        p[i] = {fds_[i], POLLIN, 0};
      }
      // The 20 ms limit makes the loop look at stop_ and at empty slots again even when no
      // connection changes. poll skips entries with a negative descriptor.
      if (poll(p.data(), p.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds_.size(); ++i) {
        // Any event ends the connection: a close by the server shows up as POLLIN, and poll
        // reports POLLHUP and POLLERR without being asked. The next pass refills the slot.
        if (fds_[i] >= 0 && p[i].revents != 0) {
          close(fds_[i]);
          fds_[i] = -1;
        }
      }
    }
  }

  const int port_;
  std::vector<int> fds_;
  // Atomic because the test thread reads it while Run is counting.
  std::atomic<int> connects_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each call gives a separate fake, so tests don't see each other's objects. Replicas that must
// compete have to be given the same one.
std::shared_ptr<kube::testing::FakeClient> NewAPI() {
  auto api = std::make_shared<kube::testing::FakeClient>();
  api->Serve(kLeases, "Lease", true);
  api->Serve(kEvents, "Event", true);
  api->Serve({"", "v1", "configmaps"}, "ConfigMap", true);
  return api;
}

ManagerOptions Options(std::shared_ptr<kube::testing::FakeClient> api, bool election) {
  ManagerOptions o;
  o.client = api;
  // Tests that read metrics replace this with port 0 on the loopback address, which makes the
  // kernel pick a free port.
  o.metrics_bind_address = "0";
  o.leader_election = election;
  o.leader_election_id = "agent.qalm.example";
  o.leader_election_namespace = "agent-ns";
  // The three times keep the order that leader election needs: lease longer than renew deadline,
  // deadline longer than retry period. With 500 ms and 50 ms a holder has room for about ten tries
  // before it gives up, and gives up before its 1 s lease runs out.
  o.lease_duration = std::chrono::milliseconds(1000);
  o.renew_deadline = std::chrono::milliseconds(500);
  o.retry_period = std::chrono::milliseconds(50);
  // A fixed mapping that knows only config maps takes the place of one built from the client,
  // which is ignored. The return type is spelled out because the lambda returns a bare pointer
  // that has to convert to a Result.
  o.mapper_provider =
      [](std::shared_ptr<kube::Client>) -> Result<std::shared_ptr<kube::RESTMapper>> {
    auto m = std::make_shared<kube::StaticRESTMapper>();
    m->Add(kCM, "configmaps", true);
    return std::shared_ptr<kube::RESTMapper>(m);
  };
  return o;
}

// A manager running on its own thread with a counted leader-only runnable and
// a counted every-replica runnable.
struct Replica {
  std::unique_ptr<Manager> mgr;
  std::atomic<int> leader_runs{0}, everywhere_runs{0};
  std::atomic<bool> done{false};
  // Not atomic: the thread writes it before it sets done, so read it only after seeing done as
  // true or after Stop() has joined the thread.
  Status result;
  CancelFunc cancel;
  std::thread thread;

  explicit Replica(ManagerOptions opts, const std::string& identity) {
    // This name ends up as holderIdentity in the lease, which is how the tests tell replicas
    // apart.
    opts.leader_election_identity = identity;
    auto m = Manager::New(kube::ClientConfig{}, std::move(opts));
    EXPECT_TRUE(m.ok()) << m.status().message();
    mgr = std::move(*m);
    // Without a second argument RunnableFunc waits for leadership. Both runnables block on the
    // context, so a count of 1 means started and still running until Stop.
    EXPECT_TRUE(mgr->Add(RunnableFunc([this](const Context& ctx) {
                     ++leader_runs;
                     ctx.Wait();
                     return Status();
                   }))
                    .ok());
    // The trailing false takes this runnable out of leader election, so it also runs on a replica
    // that does not lead.
    EXPECT_TRUE(mgr->Add(RunnableFunc(
                             [this](const Context& ctx) {
                               ++everywhere_runs;
                               ctx.Wait();
                               return Status();
                             },
                             false))
                    .ok());
    auto [ctx, c] = WithCancel(Context::Background());
    cancel = c;
    // C++17 lambdas can't capture a structured binding by name, hence ctx = ctx; the copy also
    // gives the thread a context of its own.
    thread = std::thread([this, ctx = ctx] {
      result = mgr->Start(ctx);
      done = true;
    });
  }
  ~Replica() { Stop(); }
  // May run twice, once from a test and once from the destructor; the joinable check keeps the
  // second call from joining again.
  void Stop() {
    cancel();
    if (thread.joinable()) thread.join();
  }
};

TEST(ManagerTest, WithoutElectionEverythingRunsAndElectedIsSet) {
  auto api = NewAPI();
  Replica r(Options(api, false), "a");
  ASSERT_TRUE(Eventually([&] { return r.leader_runs == 1 && r.everywhere_runs == 1; }));
  // With election off there is nobody to wait for, so the elected signal is set all the same.
  EXPECT_TRUE(r.mgr->Elected().IsSet());
  r.Stop();
  EXPECT_TRUE(r.result.ok());
  // No lease may be written when election is off.
  EXPECT_TRUE(api->Objects(kLeases).empty());
}

TEST(ManagerTest, OnlyTheLeaderRunsLeaderWorkAndTheOtherTakesOver) {
  auto api = NewAPI();
  // Held by pointer and started first, so that a has the lease before b exists.
  auto a = std::make_unique<Replica>(Options(api, true), "a");
  ASSERT_TRUE(Eventually([&] { return a->leader_runs == 1; }));
  Replica b(Options(api, true), "b");
  // Waits until b is really running; otherwise the check below would also pass for a replica that
  // had not started yet.
  ASSERT_TRUE(Eventually([&] { return b.everywhere_runs == 1; }));
  EXPECT_TRUE(platform::testing::Consistently(
      [&] { return b.leader_runs == 0 && !b.mgr->Elected().IsSet(); },
      std::chrono::milliseconds(300)));
  EXPECT_EQ(b.leader_runs, 0);
  EXPECT_FALSE(b.mgr->Elected().IsSet());
  auto leases = api->Objects(kLeases);
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].GetName(), "agent.qalm.example");
  EXPECT_EQ(*leases[0].NestedString({"spec", "holderIdentity"}), "a");

  // Once a is gone, b must take over the same lease object, so its holder changes from "a" to "b".
  a->Stop();
  ASSERT_TRUE(Eventually([&] { return b.leader_runs == 1; }));
  EXPECT_TRUE(b.mgr->Elected().IsSet());
  EXPECT_EQ(*api->Objects(kLeases)[0].NestedString({"spec", "holderIdentity"}), "b");
}

TEST(ManagerTest, LosingTheLeaseStopsTheManagerWithAnError) {
  auto api = NewAPI();
  Replica r(Options(api, true), "a");
  ASSERT_TRUE(Eventually([&] { return r.leader_runs == 1; }));
  // Someone else takes the lease and the server refuses our renewals (the
  // holder's write, and the read it falls back to). Each poll arms the next
  // failures again, so that every renewal fails.
  ASSERT_TRUE(Eventually(
      [&] {
        api->FailNext("update", kLeases, kube::NewAPIError(500, "InternalError", "down"));
        api->FailNext("get", kLeases, kube::NewAPIError(500, "InternalError", "down"));
        // done is set after result, so the comparison below may read result without joining first.
        // Losing the lease takes only the 500 ms renew deadline, far less than the 10 s allowed.
        return r.done.load();
      },
      std::chrono::seconds(10)))
      << "the manager kept running on a lease it could not renew";
  // Compares with the exact status, so a manager that stopped for another reason fails the test.
  EXPECT_EQ(r.result, LeaderElectionLost());
}

TEST(ManagerTest, FirstRunnableErrorStopsTheOthers) {
  auto api = NewAPI();
  auto opts = Options(api, false);
  auto m = Manager::New(kube::ClientConfig{}, opts);
  ASSERT_TRUE(m.ok());
  std::atomic<bool> other_stopped{false};
  // This runnable ends only when its context does, and nobody here cancels: the other one's
  // failure has to do it.
  ASSERT_TRUE((*m)->Add(RunnableFunc([&](const Context& ctx) {
                    ctx.Wait();
                    other_stopped = true;
                    return Status();
                  }))
                  .ok());
  ASSERT_TRUE(
      (*m)->Add(RunnableFunc([](const Context&) { return Status::Error("sync failed"); })).ok());
  // Called on the test's own thread, as the failure alone must end it. other_stopped is checked
  // right afterwards, so Start has to wait for the remaining runnables before it returns.
  auto s = (*m)->Start(Context::Background());
  EXPECT_EQ(s.message(), "sync failed");
  EXPECT_TRUE(other_stopped);
}

// Counts a task runnable that waited for the manager's end.
thread::Task<Status> WaitForEnd(const Context& ctx, std::atomic<int>* waiting,
                                std::atomic<int>* ended) {
  ++*waiting;
  // The thread is free from here until the context ends. The coroutine keeps ctx as a reference,
  // so the caller's context must outlive the task.
  co_await thread::UntilDone(ctx);
  ++*ended;
  co_return Status();
}

thread::Task<Status> FailAfterASleep(const Context& ctx) {
  // The short sleep makes the error come from a resumed task and not from its first stretch of
  // code.
  co_await thread::SleepFor(ctx, *RealClock(), std::chrono::milliseconds(20));
  co_return Status::Error("task failed");
}

// Task runnables give their thread back while they wait: many of them cost
// the process no thread each, end with the manager, and the first failure
// of one stops it like any runnable's.
TEST(ManagerTest, TaskRunnablesWaitWithoutAThreadAndStopTheManagerOnFailure) {
  constexpr int kTasks = 40;
  auto api = NewAPI();
  auto m = Manager::New(kube::ClientConfig{}, Options(api, false));
  ASSERT_TRUE(m.ok());
  std::atomic<int> waiting{0};
  std::atomic<int> ended{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE((*m)->Add(TaskRunnableFunc([&](const Context& ctx) {
                      return WaitForEnd(ctx, &waiting, &ended);
                    }))
                    .ok());
  }
  // The baseline is taken before Start. Growth must later fall below 40 / 4 = 10 threads while all
  // 40 tasks still wait, and the thread that runs Start counts towards it.
  const int before = thread::testing::ThreadsOfThisProcess();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return (*m)->Start(ctx); });
  // All tasks must be waiting at once before threads are counted, or a low number would prove
  // nothing.
  ASSERT_TRUE(Eventually([&] { return waiting == kTasks; }));
  // The start is a burst (each runnable may block, so each gets a thread
  // at once); the threads it took end once idle.
  EXPECT_TRUE(
      Eventually([&] { return thread::testing::ThreadsOfThisProcess() - before < kTasks / 4; },
                 std::chrono::seconds(20)));
  cancel();
  // Ending the context is a normal stop, not an error. Start has waited for the tasks by now, so
  // ended must already be 40.
  EXPECT_TRUE(run.get().ok());
  EXPECT_EQ(ended, kTasks);

  auto failing = Manager::New(kube::ClientConfig{}, Options(api, false));
  ASSERT_TRUE(failing.ok());
  ASSERT_TRUE((*failing)->Add(TaskRunnableFunc(FailAfterASleep)).ok());
  EXPECT_EQ((*failing)->Start(Context::Background()).message(), "task failed");
}

// A throw from a runnable is its error, whatever is thrown: a value that is
// not an exception ended the process before.
TEST(ManagerTest, ARunnableThatThrowsStopsTheManagerWithItsError) {
  // An exception's what() text goes behind "panic: ", so "bad state" gives "panic: bad state". An
  // int such as 42 carries no text and gets the fixed wording.
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* want;
  } cases[] = {
      {"exception", [] { throw std::runtime_error("bad state"); }, "panic: bad state"},
      {"other", [] { throw 42; }, "panic: unknown exception"},
  };
  for (const Case& c : cases) {
    auto api = NewAPI();
    auto m = Manager::New(kube::ClientConfig{}, Options(api, false));
    ASSERT_TRUE(m.ok());
    // The return after raise() is not reached, since both cases throw; it is there for the
    // declared return type.
    ASSERT_TRUE((*m)->Add(RunnableFunc([&](const Context&) -> Status {
                      c.raise();
                      return Status();
                    }))
                    .ok());
    EXPECT_EQ((*m)->Start(Context::Background()).message(), c.want) << c.name;
  }
}

// A runnable that ignores its context must not hold a stopping manager:
// Start returns the failure after the graceful shutdown time-out, names the
// runnable that did not stop, and the manager joins it when destroyed.
TEST(ManagerTest, ARunnableThatDoesNotStopIsLeftAfterTheShutdownTimeout) {
  // Waits on a future and not on its context, so the test alone decides when it ends.
  class Stuck : public Runnable {
   public:
    explicit Stuck(std::shared_future<void> release) : release_(std::move(release)) {}
    Status Start(const Context&) override {
      release_.wait();
      return Status();
    }
    bool NeedLeaderElection() const override { return false; }
    // The log record about the runnable left behind must carry this name; the loop at the end
    // looks for it.
    std::string Name() const override { return "stuck"; }

   private:
    std::shared_future<void> release_;
  };
  auto api = NewAPI();
  auto opts = Options(api, false);
  opts.graceful_shutdown_timeout = std::chrono::milliseconds(50);
  log_::testing::KVCapture log;
  opts.logger = log.logger();
  auto m = Manager::New(kube::ClientConfig{}, opts);
  ASSERT_TRUE(m.ok());
  std::promise<void> release;
  ASSERT_TRUE((*m)->Add(std::make_shared<Stuck>(release.get_future().share())).ok());
  ASSERT_TRUE(
      (*m)->Add(RunnableFunc([](const Context&) { return Status::Error("sync failed"); }, false))
          .ok());
  // Runs on another thread so that the wait below can be bounded: 30 s is ample against a shutdown
  // time-out of 50 ms.
  auto started = std::async(std::launch::async, [&] { return (*m)->Start(Context::Background()); });
  const bool returned = started.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();  // lets the runnable go, so that the test fails, not hangs
  ASSERT_TRUE(returned) << "Start waited for a runnable that does not stop";
  EXPECT_EQ(started.get().message(), "sync failed");
  int named = 0;
  for (const auto& r : log.records()) {
    if (r.msg != "runnable did not stop within the graceful shutdown timeout") continue;
    // Adds 1 for a matching field, so the total of 1 expected below means that the runnable was
    // reported exactly once.
    for (const auto& [k, v] : r.fields) named += k == "runnable" && v == "stuck";
  }
  EXPECT_EQ(named, 1);
  // Destroys the manager here, which joins the runnable left behind. That can finish only because
  // release was set above.
  m->reset();
}

// Start returns, and stops what it started, whenever its context ends: before
// Start is called, while it is setting up on another thread, or once the
// replica is elected.
TEST(ManagerTest, StartReturnsWhenItsContextEndsAtAnyPoint) {
  enum class End { kBeforeStart, kDuringStart, kOnceElected };
  // A cancel during Start hits a different moment of the setup each time, so that case gets 50
  // rounds. A context that ended beforehand leaves no race with the cancel, and one round is
  // enough.
  const std::pair<End, int> cases[] = {
      {End::kBeforeStart, 1}, {End::kDuringStart, 50}, {End::kOnceElected, 5}};
  for (const auto& [end, rounds] : cases) {
    for (int i = 0; i < rounds; ++i) {
      SCOPED_TRACE(::testing::Message() << "case " << static_cast<int>(end) << " round " << i);
      auto m = Manager::New(kube::ClientConfig{}, Options(NewAPI(), false));
      ASSERT_TRUE(m.ok());
      // Goes up on entry and down on exit, so 0 at the end holds both for a runnable that was
      // stopped and for one that was not started.
      std::atomic<int> running{0};
      ASSERT_TRUE((*m)->Add(RunnableFunc(
                                [&](const Context& ctx) {
                                  ++running;
                                  ctx.Wait();
                                  --running;
                                  return Status();
                                },
                                false))
                      .ok());
      auto [ctx, cancel] = WithCancel(Context::Background());
      if (end == End::kBeforeStart) cancel();
      std::atomic<bool> returned{false};
      // Starts as an error, so only a status really returned by Start can pass the check below.
      Status result = Status::Error("Start did not return");
      std::thread t([&, ctx = ctx] {
        result = (*m)->Start(ctx);
        returned = true;
      });
      if (end == End::kOnceElected) {
        EXPECT_TRUE(Eventually([&] { return (*m)->Elected().IsSet(); }));
      }
      // For kBeforeStart this is a second cancel, which changes nothing.
      cancel();
      if (!Eventually([&] { return returned.load(); })) {
        // A thread stuck in Start cannot be joined: end here, with the cause.
        ADD_FAILURE() << "Start never returned after its context ended";
        std::abort();
      }
      t.join();
      EXPECT_TRUE(result.ok()) << result.message();
      EXPECT_EQ(running.load(), 0);
    }
  }
}

// Anyone on the pod network can open connections to the metrics port: a few
// that never send a request must not hold the probes' paths shut, and the
// server drops them soon.
TEST(ManagerTest, ControllerNamesAreUniqueAndMetricsAndProbesAreServed) {
  auto api = NewAPI();
  auto opts = Options(api, false);
  opts.metrics_bind_address = "127.0.0.1:0";
  auto m = Manager::New(kube::ClientConfig{}, opts);
  ASSERT_TRUE(m.ok());
  auto noop = ReconcilerFunc(
      [](const Context&, const Request&) -> Result<ReconcileResult> { return ReconcileResult{}; });
  // The name becomes the controller label in the metrics, so a second controller called "one" must
  // be refused.
  auto c = (*m)->NewController("one", noop);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*m)->NewController("one", noop).ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { EXPECT_TRUE((*m)->Start(ctx).ok()); });
  // The port reads 0 until the listener is bound, and only then is the kernel's choice known.
  ASSERT_TRUE(Eventually([&] { return (*m)->MetricsPort() != 0; }));
  (*c)->queue().Add(RequestToItem({"ns", "x"}));
  // One queued request must lead to one successful reconcile, so the counter reads exactly 1. Each
  // poll fetches the page anew.
  ASSERT_TRUE(Eventually([&] {
    return HttpGet((*m)->MetricsPort(), "/metrics")
               .find(
                   "controller_runtime_reconcile_total{controller=\"one\",result="
                   "\"success\"} 1") != std::string::npos;
  }));
  const int port = (*m)->MetricsPort();
  {
    // The inner scope closes these connections before the manager is stopped.
    std::vector<std::unique_ptr<SilentConnection>> silent;
    for (int i = 0; i < 4; ++i) {
      silent.push_back(std::make_unique<SilentConnection>(port));
      EXPECT_GE(silent.back()->fd, 0);
    }
    // HttpGet gives up after 2 s; the probes' own time-out is 5 s.
    EXPECT_EQ(HttpGet(port, kHealthzPath), "ok");
    EXPECT_EQ(HttpGet(port, kReadyzPath), "ok");
    EXPECT_NE(HttpGet(port, "/metrics").find("controller_runtime_reconcile_total"),
              std::string::npos);
    // The first connection is the oldest and so the first due to be dropped.
    EXPECT_TRUE(silent.front()->ClosedByServerWithin(std::chrono::seconds(10)));
  }
  cancel();
  t.join();
}

// Whoever reaches the metrics port, or the probe port from one address,
// cannot hold the probes shut: connections that never send a request, each
// reopened as soon as it is dropped, while both probes keep answering well
// within the kubelet's time-out.
TEST(ManagerTest, ProbesAnswerWhileSilentConnectionsFloodEitherPort) {
  auto api = NewAPI();
  auto opts = Options(api, false);
  opts.metrics_bind_address = "127.0.0.1:0";
  opts.health_probe_bind_address = ":0";
  auto m = Manager::New(kube::ClientConfig{}, opts);
  ASSERT_TRUE(m.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { EXPECT_TRUE((*m)->Start(ctx).ok()); });
  ASSERT_TRUE(Eventually([&] { return (*m)->MetricsPort() != 0 && (*m)->ProbePort() != 0; }));
  const int metrics = (*m)->MetricsPort();
  const int probes = (*m)->ProbePort();
  // The probe port has no metrics page; those are served on the metrics port only.
  EXPECT_EQ(HttpGet(probes, "/metrics"), "404 page not found\n");
  // Whichever port is flooded, the requests below go to the probe port, so a flood on the metrics
  // port must not slow that one either.
  for (const auto& [port, name] : {std::pair{metrics, "metrics"}, std::pair{probes, "probe"}}) {
    for (int held : {8, 16, 64}) {
      SCOPED_TRACE(std::to_string(held) + " silent connections to the " + name + " port");
      // Destroyed at the end of each pass, so the floods don't add up: 64 means 64, not 8 + 16 +
      // 64.
      Flood flood(port, held);
      // Waits until the flood is under way; a probe sent earlier might meet an idle server.
      ASSERT_TRUE(Eventually([&] { return flood.connects() >= held; }));
      for (int round = 0; round < 3; ++round) {
        // Generous against a loaded machine; the server answers at once.
        EXPECT_EQ(HttpGet(probes, kHealthzPath, std::chrono::seconds(1)), "ok");
        EXPECT_EQ(HttpGet(probes, kReadyzPath, std::chrono::seconds(1)), "ok");
      }
    }
  }
  cancel();
  t.join();
}

TEST(ManagerTest, AProbeAddressThatCannotBeBoundFailsStart) {
  auto api = NewAPI();
  auto opts = Options(api, false);
  opts.health_probe_bind_address = "127.0.0.1:0";
  auto first = Manager::New(kube::ClientConfig{}, opts);
  ASSERT_TRUE(first.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { EXPECT_TRUE((*first)->Start(ctx).ok()); });
  ASSERT_TRUE(Eventually([&] { return (*first)->ProbePort() != 0; }));
  // The first manager still listens on this port, so the second is sure to find it taken.
  opts.health_probe_bind_address = "127.0.0.1:" + std::to_string((*first)->ProbePort());
  auto second = Manager::New(kube::ClientConfig{}, opts);
  // Building the manager succeeds; the address is bound, and refused, only in Start.
  ASSERT_TRUE(second.ok());
  Status st = (*second)->Start(Context::Background());
  // rfind with position 0 tests for a prefix. What follows it is left open because it holds the
  // port, which differs from run to run.
  EXPECT_EQ(st.message().rfind("failed to start health probes: failed to create listener: listen "
                               "tcp 127.0.0.1:",
                               0),
            0u)
      << st.message();
  cancel();
  t.join();
}

TEST(ManagerTest, RecorderWritesEvents) {
  auto api = NewAPI();
  auto m = Manager::New(kube::ClientConfig{}, Options(api, false));
  ASSERT_TRUE(m.ok());
  // The manager is not started here: events must be written without that.
  auto rec = (*m)->GetEventRecorderFor("sync-agent");
  auto obj = MakeObject("v1", "ConfigMap", "ns", "target");
  rec->Event(obj, kEventTypeWarning, "Failed", "it broke");
  // Event returns before the write has happened, hence the polling.
  ASSERT_TRUE(Eventually([&] { return api->Objects(kEvents).size() == 1; }));
  auto ev = api->Objects(kEvents)[0];
  EXPECT_EQ(*ev.NestedString({"involvedObject", "name"}), "target");
  EXPECT_EQ(*ev.NestedString({"involvedObject", "kind"}), "ConfigMap");
  EXPECT_EQ(*ev.NestedString({"type"}), "Warning");
  EXPECT_EQ(*ev.NestedString({"source", "component"}), "sync-agent");
  // The event goes into the namespace of the object it is about.
  EXPECT_EQ(ev.GetNamespace(), "ns");
}

// An API server that takes creates and never answers them.
class HangingCreates : public kube::testing::FakeClient {
 public:
  Result<kube::Unstructured> Create(const Context& ctx, const kube::GroupVersionResource& gvr,
                                    const std::string& ns, const kube::Unstructured& obj,
                                    const kube::CreateOptions& opts) override {
    if (gvr.resource != "events") return FakeClient::Create(ctx, gvr, ns, obj, opts);
    // Counted before the wait, so a test can tell that a create is under way.
    ++creates;
    // WaitFor is true once the context has ended. A create without a deadline would sit out the 60
    // s and return "no bound" instead.
    if (!ctx.WaitFor(std::chrono::seconds(60))) return Status::Error("no bound");
    return ctx.Err();
  }
  std::atomic<int> creates{0};
};

TEST(ManagerTest, RecorderNeverWaitsOnTheAPIServerAndBoundsEachCreate) {
  // Pins the defaults, which the rest of the test replaces with much smaller values.
  EXPECT_EQ(EventBroadcasterOptions{}.create_timeout, std::chrono::seconds(10));
  EXPECT_EQ(EventBroadcasterOptions{}.backlog, 1000u);
  auto api = std::make_shared<HangingCreates>();
  api->Serve(kEvents, "Event", true);
  auto sink = std::make_shared<log_::testing::KVCapture>();
  EventBroadcasterOptions opts;
  opts.create_timeout = std::chrono::milliseconds(200);
  opts.backlog = 1;
  EventBroadcaster b(api, std::make_shared<Scheme>(), sink->logger(), opts);
  auto rec = b.NewRecorder("sync-agent");
  auto obj = MakeObject("v1", "ConfigMap", "ns", "target");
  // The first is being written, the second waits, the third finds no room.
  rec->Event(obj, kEventTypeNormal, "A", "a");
  // Event A must have left the queue before B is added. Otherwise A could still hold the only
  // place and B would be dropped in place of C.
  ASSERT_TRUE(Eventually([&] { return api->creates.load() == 1; }));
  rec->Event(obj, kEventTypeNormal, "B", "b");
  rec->Event(obj, kEventTypeNormal, "C", "c");
  auto count = [&](const std::string& msg) {
    auto m = sink->messages();
    return std::count(m.begin(), m.end(), msg);
  };
  // Checked without polling: the drop is logged before Event returns.
  EXPECT_EQ(count("event dropped: too many events queued"), 1);
  // A and B are written one after the other and each is cut off after 200 ms, so both rejections
  // are logged after about 400 ms.
  ASSERT_TRUE(Eventually([&] { return count("Server rejected event (will not retry!)") == 2; }))
      << "each create ends at its time-out";
  b.Shutdown();
  // Two creates for three events: C did not reach the server, and the rejected ones were not sent
  // again.
  EXPECT_EQ(api->creates.load(), 2);
}

}  // namespace
}  // namespace platform::manager
