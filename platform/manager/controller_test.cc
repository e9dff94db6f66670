/*
 * Drives a running Controller from outside and checks what it reconciles, logs and measures. Items
 * enter through a source or straight through `queue()`, the controller runs on a second thread,
 * and the tests poll a recording reconciler or a metrics registry until the expected count
 * appears. The name in a request chooses how its reconcile ends, so one recorder covers success,
 * error, exception and delayed requeue. The run ends by cancelling the context and then joining
 * the thread, in that order.
 */
#include "platform/manager/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "platform/context/testing/eventually.h"
#include "platform/kube/testing/fake_client.h"
#include "platform/kube/testing/objects.h"
#include "platform/log/testing/kv_capture.h"
#include "platform/manager/handler.h"
#include "platform/manager/testing/configmap_cache.h"
#include "platform/manager/testing/metrics.h"
#include "platform/manager/workqueue.h"
#include "platform/thread/testing/threads.h"

namespace platform::manager {
namespace {

using kube::testing::MakeObject;
using platform::testing::Consistently;
using platform::testing::Eventually;

using testing::kCM;
using testing::kCMs;

// Records every reconcile; fails or throws for chosen names.
class Recorder {
 public:
  // The function holds a pointer to this Recorder, so the Recorder must outlive every controller
  // that was given the result.
  std::shared_ptr<manager::Reconciler> Make() {
    return ReconcilerFunc([this](const Context&, const Request& r) -> Result<ReconcileResult> {
      int n;
      {
        std::lock_guard<std::mutex> l(mu_);
        // Counted before the outcome is chosen: a count of n tells that attempt n has begun, not
        // that the controller has dealt with its result.
        n = ++calls_[r.String()];
        order_.push_back(r.String());
      }
      // Attempts 1 and 2 return an error and attempt 3 succeeds. `n` is a local copy, so it can be
      // read without the lock.
      if (r.name == "fails" && n < 3) return Status::Error("boom");
      if (r.name == "throws" && n < 2) throw std::runtime_error("bad");
      // The first attempt asks to be run again after 20 ms and the second asks for nothing, so
      // this name settles at two calls.
      if (r.name == "requeue-after" && n < 2) {
        ReconcileResult res;
        res.requeue_after = std::chrono::milliseconds(20);
        return res;
      }
      return ReconcileResult{};
    });
  }
  // Reads 0 for a key not seen yet, because `operator[]` inserts it. The read can thus change the
  // map and needs the same lock as the reconciler.
  int Calls(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    return calls_[key];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> calls_;
  std::vector<std::string> order_;
};

class ControllerTest : public testing::ConfigMapCacheTest {
 protected:
  void SetUp() override {
    ConfigMapCacheTest::SetUp();
    StartCache();
  }
  // The cancel has to come before the join, since Start runs until the context ends. The
  // `joinable` check covers a test that joined the thread itself or stopped before Run.
  void TearDown() override {
    cancel_();
    if (ctl_thread_.joinable()) ctl_thread_.join();
    ConfigMapCacheTest::TearDown();
  }
  // Call this at most once per test: assigning to a thread that is still joinable terminates the
  // process. The controller is held by reference and must live until the join.
  void Run(Controller& c) {
    ctl_thread_ = std::thread([this, &c] { EXPECT_TRUE(c.Start(ctx_).ok()); });
  }

  // Declared before `c_` and so destroyed after it, as the controller's reconciler points back
  // here.
  Recorder rec_;
  std::unique_ptr<Controller> c_;
  std::thread ctl_thread_;
};

// Every handler's item reads back as the request it was made from, also
// a name that holds a "/" without a namespace (an intent's id).
TEST(EnqueueTest, ItemsReadBackAsTheirRequests) {
  // The last case becomes the item "/ns/intent", which must split at its first "/" into an empty
  // namespace and the name "ns/intent". Without the leading separator it would look like the name
  // "intent" in "ns".
  const Request cases[] = {{"", "node-1"}, {"ns", "cm"}, {"", "ns/intent"}};
  auto same = [](const Context&, const kube::Object& o) {
    return std::vector<Request>{{o.GetNamespace(), o.GetName()}};
  };
  // The map function returns the object's own key, so both handlers have to yield the same
  // request.
  for (const auto& handler : {EnqueueRequestForObject(), EnqueueRequestsFromMapFunc(same)}) {
    for (const auto& c : cases) {
      auto obj =
          std::make_shared<kube::Unstructured>(MakeObject("v1", "Node", c.namespace_, c.name));
      // A new queue for each case, so that Get can only hand out the item of this case.
      RateLimitingQueue q;
      handler->Create(Context::Background(), CreateEvent{obj}, q);
      auto item = q.Get();
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(ItemToRequest(*item), c) << *item;
      q.Done(*item);
    }
  }
}

// Each write waits for the count of the one before, so that a count can be tied to a single event.
// A deletion is reconciled under the same key, which takes "ns/new" to 3 after its creation and
// update.
TEST_F(ControllerTest, ReconcilesCreatedUpdatedAndDeletedObjects) {
  auto registry = std::make_shared<prometheus::Registry>();
  c_ = std::make_unique<Controller>("cms", rec_.Make(), ControllerOptions{}, log_::KVLogger(),
                                    registry);
  ASSERT_TRUE(c_->Watch(Kind(cache_, kCM, EnqueueRequestForObject())).ok());
  api_->Seed(kCMs, MakeObject("v1", "ConfigMap", "ns", "existing"));
  Run(*c_);
  ASSERT_TRUE(Eventually([&] { return rec_.Calls("ns/existing") == 1; }));
  ASSERT_TRUE(api_->Create(ctx_, kCMs, "ns", MakeObject("v1", "ConfigMap", "ns", "new")).ok());
  ASSERT_TRUE(Eventually([&] { return rec_.Calls("ns/new") == 1; }));
  auto upd = MakeObject("v1", "ConfigMap", "ns", "new", {{"x", "y"}});
  ASSERT_TRUE(api_->Update(ctx_, kCMs, "ns", upd).ok());
  ASSERT_TRUE(Eventually([&] { return rec_.Calls("ns/new") == 2; }));
  ASSERT_TRUE(api_->Delete(ctx_, kCMs, "ns", "new").ok());
  ASSERT_TRUE(Eventually([&] { return rec_.Calls("ns/new") == 3; }));
}

TEST_F(ControllerTest, ErrorsAndExceptionsRequeueWithBackoff) {
  c_ = std::make_unique<Controller>("cms", rec_.Make(), ControllerOptions{}, log_::KVLogger());
  Run(*c_);
  c_->queue().Add(RequestToItem({"ns", "fails"}));
  c_->queue().Add(RequestToItem({"ns", "throws"}));
  c_->queue().Add(RequestToItem({"ns", "requeue-after"}));
  // Two failures (5 ms, 10 ms back-off), then success.
  ASSERT_TRUE(Eventually([&] { return rec_.Calls("ns/fails") == 3; }));
  ASSERT_TRUE(Eventually([&] { return rec_.Calls("ns/throws") == 2; }));
  ASSERT_TRUE(Eventually([&] { return rec_.Calls("ns/requeue-after") == 2; }));
  // The next back-off after 5 ms and 10 ms would be 20 ms, so a wrongly requeued item would show
  // up as a fourth call within these 50 ms. The wait also gives the controller time to handle the
  // third result before the back-off is read.
  EXPECT_TRUE(
      Consistently([&] { return rec_.Calls("ns/fails") == 3; }, std::chrono::milliseconds(50)));
  EXPECT_EQ(c_->queue().NumRequeues(RequestToItem({"ns", "fails"})), 0)
      << "success forgets the back-off";
}

// A reconcile that throws is an error like a returned one, with its own
// text, and counts as a panic; a returned error does not.
TEST_F(ControllerTest, AThrowingReconcileIsAnErrorAndCountsAPanic) {
  auto registry = std::make_shared<prometheus::Registry>();
  log_::testing::KVCapture log;
  c_ =
      std::make_unique<Controller>("cms", rec_.Make(), ControllerOptions{}, log.logger(), registry);
  Run(*c_);
  c_->queue().Add(RequestToItem({"ns", "throws"}));
  c_->queue().Add(RequestToItem({"ns", "fails"}));
  ASSERT_TRUE(Eventually([&] { return rec_.Calls("ns/throws") == 2; }));
  ASSERT_TRUE(Eventually([&] { return rec_.Calls("ns/fails") == 3; }));
  // Gives the value of the family's first metric labelled with this controller, or -1 when there
  // is none, which keeps a missing series apart from one that stands at 0.
  auto counter = [&](const std::string& name) {
    for (const auto& family : registry->Collect()) {
      if (family.name != name) continue;
      for (const auto& m : family.metric) {
        for (const auto& l : m.label) {
          if (l.name == "controller" && l.value == "cms") return m.counter.value;
        }
      }
    }
    return -1.0;
  };
  EXPECT_EQ(counter("controller_runtime_reconcile_panics_total"), 1);
  // One thrown exception and two returned errors make 3.
  EXPECT_EQ(counter("controller_runtime_reconcile_errors_total"), 3);
  std::vector<std::string> errors;
  for (const auto& r : log.records()) {
    if (r.error && r.msg == "Reconciler error") errors.push_back(r.err);
  }
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "panic: bad [recovered]"), 1);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), "boom"), 2);
}

// Every series of a controller is there before its first reconcile (so a
// rate can be taken from the start), and a failing reconcile moves its
// error counter, its result, its queue's retries and the reconcile time;
// a reconcile in progress holds a worker and shows as unfinished work.
TEST_F(ControllerTest, MetricsArePresentFromTheStartAndFollowTheReconciles) {
  auto registry = std::make_shared<prometheus::Registry>();
  // Set at the latest as the test ends, so that no worker is left waiting.
  struct Release {
    std::promise<void> promise;
    bool set = false;
    void Set() {
      // A second `set_value` would throw, and the destructor calls Set again after the explicit
      // release in the test body.
      if (!set) promise.set_value();
      set = true;
    }
    ~Release() { Set(); }
  } release;
  // Shared because the reconciler is stored in a `std::function`, which needs a copyable callable,
  // and a plain future can only be moved.
  std::shared_future<void> released = release.promise.get_future().share();
  auto reconciler =
      ReconcilerFunc([inner = rec_.Make(), released](const Context& ctx, const Request& r) {
        // The wait comes before the inner call, so the recorder counts "ns/slow" only once the
        // promise is set.
        if (r.name == "slow") released.wait();
        return inner->Reconcile(ctx, r);
      });
  ControllerOptions opts;
  opts.max_concurrent_reconciles = 3;
  c_ = std::make_unique<Controller>("cms", reconciler, opts, log_::KVLogger(), registry);
  auto sample = [&](const std::string& family, std::map<std::string, std::string> labels = {}) {
    labels.emplace("controller", "cms");
    return testing::Sample(registry->Collect(), family, labels);
  };
  for (const char* result : {"success", "error", "requeue", "requeue_after"}) {
    EXPECT_EQ(sample("controller_runtime_reconcile_total", {{"result", result}}), 0) << result;
  }
  EXPECT_EQ(sample("controller_runtime_reconcile_errors_total"), 0);
  EXPECT_EQ(sample("controller_runtime_reconcile_panics_total"), 0);
  EXPECT_EQ(sample("controller_runtime_reconcile_time_seconds"), 0);
  EXPECT_EQ(sample("controller_runtime_active_workers"), 0);
  EXPECT_EQ(sample("controller_runtime_max_concurrent_reconciles"), 3);
  auto queue = [&](const std::string& family) {
    return testing::Sample(registry->Collect(), family, {{"name", "cms"}});
  };
  EXPECT_EQ(queue("workqueue_adds_total"), 0) << "the queue is named after its controller";

  Run(*c_);
  c_->queue().Add(RequestToItem({"ns", "fails"}));
  ASSERT_TRUE(Eventually([&] { return rec_.Calls("ns/fails") == 3; }));
  // The third call is counted as it begins, its result only after it returns, so the success
  // counter needs a poll of its own before the other series are compared.
  ASSERT_TRUE(Eventually([&] {
    return sample("controller_runtime_reconcile_total", {{"result", "success"}}) == 1;
  }));
  EXPECT_EQ(sample("controller_runtime_reconcile_errors_total"), 2);
  EXPECT_EQ(sample("controller_runtime_reconcile_total", {{"result", "error"}}), 2);
  EXPECT_EQ(sample("controller_runtime_reconcile_panics_total"), 0);
  // Three attempts give 3: the sample of the histogram is its number of observations, not a time.
  EXPECT_EQ(sample("controller_runtime_reconcile_time_seconds"), 3);
  EXPECT_EQ(queue("workqueue_retries_total"), 2);
  // The first add and the two back-off requeues give 3 adds, of which 2 are retries.
  EXPECT_EQ(queue("workqueue_adds_total"), 3);

  c_->queue().Add(RequestToItem({"ns", "slow"}));
  ASSERT_TRUE(Eventually([&] { return sample("controller_runtime_active_workers") == 1; }));
  // These two series move only when UpdateMetrics computes them, hence the call inside each poll.
  EXPECT_TRUE(Eventually([&] {
    c_->UpdateMetrics();
    return queue("workqueue_unfinished_work_seconds") > 0 &&
           queue("workqueue_longest_running_processor_seconds") > 0;
  }));
  release.Set();
  ASSERT_TRUE(Eventually([&] { return rec_.Calls("ns/slow") == 1; }));
  // The recorder counts the call while the worker is still inside the reconciler, so the gauge may
  // fall a little later.
  ASSERT_TRUE(Eventually([&] { return sample("controller_runtime_active_workers") == 0; }));
  c_->UpdateMetrics();
  EXPECT_EQ(queue("workqueue_unfinished_work_seconds"), 0);
}

TEST_F(ControllerTest, ChannelSourceWithPredicateAndMapFunc) {
  c_ = std::make_unique<Controller>("chan", rec_.Make(), ControllerOptions{}, log_::KVLogger());
  auto ch = std::make_shared<Channel<GenericEvent>>(16);
  auto to_owner = EnqueueRequestsFromMapFunc([](const Context&, const kube::Object& o) {
    auto a = o.GetLabels();
    // "none" makes an object without the label visible: had the predicate let "b" through, it
    // would arrive as "ns/none".
    return std::vector<Request>{{o.GetNamespace(), a.count("owner") ? a["owner"] : "none"}};
  });
  Predicate only_labelled =
      NewPredicateFuncs([](const kube::Object& o) { return o.GetLabels().count("owner") > 0; });
  ASSERT_TRUE(c_->Watch(ChannelSource(ch, to_owner, {only_labelled})).ok());
  Run(*c_);
  ch->Send({std::make_shared<kube::Unstructured>(
      MakeObject("v1", "ConfigMap", "ns", "a", {{"owner", "boss"}}))});
  ch->Send({std::make_shared<kube::Unstructured>(MakeObject("v1", "ConfigMap", "ns", "b"))});
  ASSERT_TRUE(Eventually([&] { return rec_.Calls("ns/boss") == 1; }));
  EXPECT_TRUE(
      Consistently([&] { return rec_.Calls("ns/none") == 0; }, std::chrono::milliseconds(20)));
}

TEST_F(ControllerTest, MapFuncGetsTheControllerRunContext) {
  c_ = std::make_unique<Controller>("ctx", rec_.Make(), ControllerOptions{}, log_::KVLogger());
  auto ch = std::make_shared<Channel<GenericEvent>>(16);
  // The map function does not run on the test's thread, so `seen` is written and read under this
  // lock.
  std::mutex mu;
  std::optional<Context> seen;
  auto map = EnqueueRequestsFromMapFunc([&](const Context& ctx, const kube::Object& o) {
    std::lock_guard<std::mutex> l(mu);
    seen = ctx;
    return std::vector<Request>{{o.GetNamespace(), o.GetName()}};
  });
  ASSERT_TRUE(c_->Watch(ChannelSource(ch, map)).ok());
  Run(*c_);
  ch->Send({std::make_shared<kube::Unstructured>(MakeObject("v1", "ConfigMap", "ns", "a"))});
  ASSERT_TRUE(Eventually([&] { return rec_.Calls("ns/a") == 1; }));
  // Ending the run here, not in TearDown, lets the test look at the captured context after Start
  // has returned.
  cancel_();
  ctl_thread_.join();
  std::lock_guard<std::mutex> l(mu);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->Done()) << "the map function must see the run's end, not a background context";
}

TEST_F(ControllerTest, NeverReconcilesOneKeyTwiceAtOnce) {
  std::atomic<int> in_flight{0}, max_in_flight{0}, total{0}, distinct_parallel{0};
  auto par = ReconcilerFunc([&](const Context&, const Request& r) -> Result<ReconcileResult> {
    int now = ++in_flight;
    max_in_flight = std::max(max_in_flight.load(), now);
    if (r.name == "same") {
      EXPECT_EQ(now, 1 + distinct_parallel.load());
    }
    // Holds each reconcile open long enough for others to overlap with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Lowered before `total` is raised, so once `total` reads 8 no reconcile of the first round is
    // in flight and the counters can be reset.
    --in_flight;
    ++total;
    return ReconcileResult{};
  });
  ControllerOptions opts;
  opts.max_concurrent_reconciles = 4;
  c_ = std::make_unique<Controller>("par", par, opts, log_::KVLogger());
  Run(*c_);
  for (int i = 0; i < 8; ++i) c_->queue().Add(RequestToItem({"ns", "k" + std::to_string(i)}));
  ASSERT_TRUE(Eventually([&] { return total == 8; }));
  EXPECT_GT(max_in_flight, 1) << "MaxConcurrentReconciles lets distinct keys run together";
  EXPECT_LE(max_in_flight, 4);
  max_in_flight = 0;
  total = 0;
  // Adds come about 1 ms apart while a reconcile takes at least 5 ms, so many arrive while the key
  // is already being worked on.
  for (int i = 0; i < 20; ++i) {
    c_->queue().Add(RequestToItem({"ns", "same"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(Eventually([&] { return in_flight == 0 && c_->queue().Len() == 0; }));
  EXPECT_EQ(max_in_flight, 1);
}

// A controller of several workers holds only its own thread at rest: the
// workers start for a burst, never more than the bound at once, and end
// once idle; the dispatching thread waits while all of them are busy.
TEST_F(ControllerTest, WorkersStartForABurstAndEndOnceIdle) {
  using platform::thread::testing::ThreadsOfThisProcess;
  std::atomic<int> in_flight{0}, max_in_flight{0}, total{0};
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  auto held = ReconcilerFunc([&](const Context&, const Request&) -> Result<ReconcileResult> {
    int now = ++in_flight;
    max_in_flight = std::max(max_in_flight.load(), now);
    {
      std::unique_lock<std::mutex> l(mu);
      // The predicate lets the later four reconciles pass at once if they arrive after the gate
      // opened, and guards against spurious wake-ups.
      cv.wait(l, [&] { return open; });
    }
    --in_flight;
    ++total;
    return ReconcileResult{};
  });
  ControllerOptions opts;
  opts.max_concurrent_reconciles = 4;
  // Far below the default of 5 s, so that the workers' end falls within the test.
  opts.worker_idle_exit = std::chrono::milliseconds(20);
  c_ = std::make_unique<Controller>("burst", held, opts, log_::KVLogger());
  // Taken before Run, so the bound of `before + 1` allows for just the controller's own thread.
  const int before = ThreadsOfThisProcess();
  Run(*c_);
  // The cache's own threads may only shrink meanwhile.
  EXPECT_TRUE(Consistently([&] { return ThreadsOfThisProcess() <= before + 1; },
                           std::chrono::milliseconds(50)));
  for (int i = 0; i < 8; ++i) c_->queue().Add(RequestToItem({"ns", "k" + std::to_string(i)}));
  ASSERT_TRUE(Eventually([&] { return in_flight == 4; }));
  EXPECT_TRUE(Consistently([&] { return in_flight == 4; }, std::chrono::milliseconds(30)));
  // Four handed out, four still queued: the dispatcher took no more.
  EXPECT_EQ(c_->queue().Len(), 4u);
  {
    // Setting `open` under the lock keeps a worker from missing the notification between its check
    // and its wait.
    std::lock_guard<std::mutex> l(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return total == 8; }));
  EXPECT_EQ(max_in_flight, 4);
  // All workers have to be gone again, not merely idle.
  EXPECT_TRUE(Eventually([&] { return ThreadsOfThisProcess() <= before + 1; }));
}

}  // namespace
}  // namespace platform::manager
