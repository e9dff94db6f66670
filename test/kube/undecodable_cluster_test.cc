// An object the API server stores but the client cannot decode (nested
// deeper than its reader takes) against a real API server: it fails alone,
// named and counted, while the watch and the listings of its kind go on.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/context/testing/eventually.h"
#include "platform/context/testing/running.h"
#include "platform/kube/client.h"
#include "platform/kube/config.h"
#include "platform/kube/gojson.h"
#include "platform/kube/list_watch.h"
#include "platform/kube/metrics.h"
#include "platform/manager/testing/metrics.h"
#include "test/cluster/fixture.h"

namespace {

using platform::Context;
using platform::Status;
using platform::kube::Json;
using platform::kube::Unstructured;
namespace kube = platform::kube;

const kube::GroupVersionResource kWidgets{"intents.qalm.example", "v1alpha1", "widgets"};
// In the deep Widget's spec: no error or log may hold it.
constexpr char kContent[] = "do-not-log-me";

std::string Widget(const std::string& name, const std::string& spec) {
  return R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"Widget","metadata":{"name":")" +
         name + R"("},"spec":)" + spec + "}";
}

// A spec nested `levels` deep (the API server takes up to 10,000), holding
// kContent at the bottom.
std::string DeepSpec(int levels) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += R"({"a":)";
    close += "}";
  }
  return open + "\"" + kContent + "\"" + close;
}

double Undecodable() {
  return platform::manager::testing::Sample(kube::ClientMetricsRegistry()->Collect(),
                                            "rest_client_undecodable_objects_total",
                                            {{"group", "intents.qalm.example"}, {"kind", "Widget"}})
      .value_or(0);
}

// What the loop hands over and tells, as lines.
class Recorder : public kube::ListWatchStore {
 public:
  Status ListItem(Unstructured& item) override {
    Add("item " + item.GetName());
    return Status();
  }
  void ListedUndecodable(const Unstructured& identity) override {
    Add("undecodable " + identity.GetName());
  }
  void ListCompleted() override { Add("completed"); }
  bool Watched(kube::WatchEvent& e) override {
    if (e.type != kube::kWatchBookmark) Add(e.type + " " + e.object.GetName());
    return true;
  }
  void Add(std::string line) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  bool Has(const std::string& line) {
    std::lock_guard l(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class UndecodableObjectTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    ASSERT_TRUE(cluster().InstallCRDs({AGENT_SOURCE_DIR "/test/manifests/widgets.yaml"}).ok());
    auto cfg = kube::LoadClientConfig(cluster().admin_kubeconfig_path());
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    cfg->qps = -1;
    auto c = kube::NewClient(*cfg);
    ASSERT_TRUE(c.ok()) << c.status().message();
    client_ = *c;
  }

  // Creates the Widget `name` of the JSON text `body` as a user would,
  // whatever the client makes of it; its resourceVersion.
  std::string Create(const std::string& body) {
    auto r = cluster().AdminClient().Do(
        "POST", "/apis/intents.qalm.example/v1alpha1/namespaces/" + ns() + "/widgets", body);
    EXPECT_TRUE(r.ok()) << r.status().message();
    if (!r.ok()) return "";
    EXPECT_EQ(r->status, 201) << r->body.substr(0, 300);
    const std::string key = R"("resourceVersion":")";
    const size_t at = r->body.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return r->body.substr(from, r->body.find('"', from) - from);
  }

  std::shared_ptr<kube::Client> client_;
};

TEST_F(UndecodableObjectTest, ADeepWidgetFailsAloneInTheWatchAndTheListing) {
  const double counted_before = Undecodable();
  Recorder store;
  std::mutex mu;
  std::vector<std::string> told;
  std::vector<std::string> failures;
  int watches = 0;
  kube::ListWatchSource source;
  source.list_items = [&](const Context& ctx, const kube::ListOptions& o,
                          const kube::ItemFunc& item) {
    return client_->ListItems(ctx, kWidgets, ns(), o, item);
  };
  source.watch = [&](const Context& ctx, const kube::ListOptions& o) {
    {
      std::lock_guard l(mu);
      ++watches;
    }
    return client_->Watch(ctx, kWidgets, ns(), o);
  };
  kube::ListWatchOptions o;
  o.name = "widgets";
  o.watch_failures = kube::WatchFailurePolicy::kWatchAgain;
  o.relist = kube::RelistPolicy::kAfterBackoff;
  o.on_undecodable = [&](const Status& s) {
    std::lock_guard l(mu);
    told.push_back(s.message());
  };
  o.on_error = [&](const Status& s) {
    std::lock_guard l(mu);
    failures.push_back(s.message());
  };
  kube::ListWatch loop(std::move(source), &store, o);
  platform::testing::Running run([&](const Context& ctx) { loop.Run(ctx); });
  ASSERT_TRUE(platform::testing::Eventually([&] { return store.Has("completed"); }));

  const std::string deep_rv = Create(Widget("deep", DeepSpec(1100)));
  ASSERT_FALSE(deep_rv.empty());
  ASSERT_FALSE(Create(Widget("after", R"({"size":1})")).empty());
  // The Widget made after the deep one arrives through the same watch.
  ASSERT_TRUE(platform::testing::Eventually([&] { return store.Has("ADDED after"); }))
      << ::testing::PrintToString(store.Lines());
  EXPECT_FALSE(store.Has("ADDED deep"));
  const std::string named = "cannot decode Widget " + ns() +
                            "/deep (apiVersion intents.qalm.example/v1alpha1, resourceVersion " +
                            deep_rv + "): JSON nested deeper than 1000 levels";
  {
    std::lock_guard l(mu);
    EXPECT_EQ(told, std::vector<std::string>{named});
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_EQ(watches, 1);
  }

  // A fresh listing with the deep one present goes on past it, a page of
  // one item at a time too, and a list call read whole.
  for (int64_t limit : {0, 1}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> listed;
    std::vector<std::string> skipped;
    kube::ListOptions lo;
    lo.limit = limit;
    lo.on_undecodable = [&](const Unstructured&, const Status& s) {
      skipped.push_back(s.message());
    };
    auto rv = client_->ListItems(Context::Background(), kWidgets, ns(), lo, [&](Unstructured& u) {
      listed.push_back(u.GetName());
      return Status();
    });
    ASSERT_TRUE(rv.ok()) << rv.status().message();
    EXPECT_EQ(listed, std::vector<std::string>{"after"});
    EXPECT_EQ(skipped, std::vector<std::string>{named});
  }
  {
    std::vector<std::string> skipped;
    kube::ListOptions lo;
    lo.on_undecodable = [&](const Unstructured&, const Status& s) {
      skipped.push_back(s.message());
    };
    auto whole = client_->List(Context::Background(), kWidgets, ns(), lo);
    ASSERT_TRUE(whole.ok()) << whole.status().message();
    ASSERT_EQ(whole->items.size(), 1u);
    EXPECT_EQ(whole->items[0].GetName(), "after");
    EXPECT_EQ(whole->items[0].GetKind(), "Widget");
    EXPECT_EQ(skipped, std::vector<std::string>{named});
  }
  EXPECT_GE(Undecodable() - counted_before, 4);

  // Its deletion is taken by name.
  ASSERT_TRUE(client_->Delete(Context::Background(), kWidgets, ns(), "deep").ok());
  EXPECT_TRUE(platform::testing::Eventually([&] { return store.Has("DELETED deep"); }))
      << ::testing::PrintToString(store.Lines());
  std::lock_guard l(mu);
  for (const auto& m : told) EXPECT_EQ(m.find(kContent), std::string::npos) << m;
}

}  // namespace
