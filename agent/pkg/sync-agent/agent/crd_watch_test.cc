// The CRD watch against a scripted source: a listing is told only once it
// is complete, then the watched additions and deletions of CRDs, never a
// modification or an object of another kind. What it tells of a CRD holds
// what the agent and the discovery cache read of it.

#include "agent/pkg/sync-agent/agent/crd_watch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/context/testing/eventually.h"
#include "platform/kube/testing/scripted_watch.h"
#include "platform/log/testing/log_capture.h"

namespace agent::pkg::sync_agent::agent {
namespace {

using namespace std::chrono_literals;
namespace kube = platform::kube;

// Carries no spec, so summaries of these objects have an empty group, plural and version list; the
// watch test compares names alone.
kube::Unstructured Object(const std::string& kind, const std::string& name) {
  return kube::Unstructured(kube::Json{{"apiVersion", "apiextensions.k8s.io/v1"},
                                       {"kind", kind},
                                       {"metadata", {{"name", name}, {"resourceVersion", "7"}}}});
}

// Wraps an event in the form a watch script holds: a successful result whose optional is filled.
platform::Result<std::optional<kube::WatchEvent>> Ev(const std::string& type,
                                                     kube::Unstructured obj) {
  return std::optional<kube::WatchEvent>(kube::WatchEvent{type, std::move(obj)});
}

// The expected path: the first listing reads "a" and fails on its second page, the next one reads
// "a" and "b" and completes, and then the scripted events arrive. Had "a" been told before its
// listing was complete, "added a" would appear twice in what was told.
TEST(CRDWatchTest, TellsCompleteListingsThenAddedAndDeleted) {
  std::mutex mu;
  int lists = 0;
  kube::ListWatchSource source;
  // Two pages; the second fails the first time, so the first listing never
  // completes.
  source.list_page = [&](const platform::Context&,
                         const kube::ListOptions& o) -> platform::Result<kube::UnstructuredList> {
    // The source and the callback run on the watch's thread while the test thread polls what was
    // told, so one mutex covers both the counter and the list of names.
    std::lock_guard l(mu);
    kube::UnstructuredList page;
    page.resource_version = "5";
    // An empty token asks for the first page, whose token "next" leads to the second; the second
    // sets no token and so ends the listing.
    if (o.continue_token.empty()) {
      page.items.push_back(Object("CustomResourceDefinition", "a"));
      page.continue_token = "next";
      return page;
    }
    // Counts requests for the second page only: the first request fails, and the one made by the
    // repeated listing is answered with "b".
    if (++lists == 1) return platform::Status::Error("page lost");
    page.items.push_back(Object("CustomResourceDefinition", "b"));
    return page;
  };
  source.watch =
      [](const platform::Context& ctx,
         const kube::ListOptions&) -> platform::Result<std::unique_ptr<kube::WatchStream>> {
    // The modification and the ConfigMap stand before the last deletion, so if either were told it
    // would already be in the list by the time "deleted a" comes.
    kube::testing::WatchScript script{
        Ev(kube::kWatchAdded, Object("CustomResourceDefinition", "c")),
        Ev(kube::kWatchModified, Object("CustomResourceDefinition", "a")),
        Ev(kube::kWatchAdded, Object("ConfigMap", "not-a-crd")),
        Ev(kube::kWatchDeleted, Object("CustomResourceDefinition", "a")),
    };
    return std::unique_ptr<kube::WatchStream>(new kube::testing::ScriptedWatch(script, ctx));
  };
  observer::ReflectorOptions opts;
  // Millisecond waits without jitter let the failed listing be repeated at once instead of after
  // the default back-off.
  opts.backoff.initial_interval = 5ms;
  opts.backoff.max_interval = 20ms;
  opts.backoff_jitter = 0;

  std::vector<std::string> told;
  platform::log_::testing::LogCapture log;
  CRDWatch watch(source, log.logger(), opts, [&](const CRDSummary& crd, bool deleted) {
    std::lock_guard l(mu);
    told.push_back((deleted ? "deleted " : "added ") + crd.name);
  });
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // The init-capture gives the thread a context of its own. Everything else is captured by
  // reference, which holds because the thread is joined before those locals go.
  std::thread run([&, ctx = ctx] { watch.Run(ctx); });
  EXPECT_TRUE(platform::testing::Eventually([&] {
    std::lock_guard l(mu);
    // At least four and not exactly four: a surplus call then shows up as a readable difference in
    // the comparison below, not as a time-out here.
    return told.size() >= 4;
  }));
  // Run returns only once its context ends, so the cancel has to come before the join. After the
  // join no other thread touches the list, and it is read without the mutex.
  cancel();
  run.join();
  EXPECT_EQ(told, (std::vector<std::string>{"added a", "added b", "added c", "deleted a"}));
  // Shows that the ConfigMap did arrive and was turned away for its kind; its absence from the
  // list alone would not tell that from an event that was never delivered.
  EXPECT_FALSE(log.WithMessage("apiextensions.k8s.io/v1, Resource=customresourcedefinitions: "
                               "expected gvk apiextensions.k8s.io/v1, "
                               "Kind=CustomResourceDefinition, but watch event object had gvk "
                               "apiextensions.k8s.io/v1, Kind=ConfigMap")
                   .empty())
      << log.Text();
}

// Each case puts another spec.versions into an otherwise fixed CRD, then checks the summary's
// fields and the JSON made from it.
TEST(CRDSummaryTest, HoldsWhatTheAgentAndDiscoveryRead) {
  const kube::Json schema = {{"openAPIV3Schema", {{"type", "object"}}}};
  struct Case {
    const char* name;
    kube::Json versions;  // spec.versions
    std::vector<std::pair<std::string, bool>> summary;
    kube::Json json_versions;  // of ToJSON
  };
  // In the second case the string "v9" becomes an unnamed version that is not served, and "v2",
  // which lacks the field, is not served either. In the last case spec.versions is a string, so
  // the summary stops before the versions but still has its name, group and plural.
  const std::vector<Case> cases = {
      {"versions served or not, with schemas",
       kube::Json::array({{{"name", "v1"}, {"served", true}, {"storage", true}, {"schema", schema}},
                          {{"name", "v0"}, {"served", false}, {"schema", schema}}}),
       {{"v1", true}, {"v0", false}},
       kube::Json::array(
           {{{"name", "v1"}, {"served", true}}, {{"name", "v0"}, {"served", false}}})},
      {"an entry that is no object and one without served",
       kube::Json::array({"v9", {{"name", "v2"}}}),
       {{"", false}, {"v2", false}},
       kube::Json::array({{{"name", ""}, {"served", false}}, {{"name", "v2"}, {"served", false}}})},
      {"no versions", kube::Json::array(), {}, kube::Json::array()},
      {"versions not a list", "v1", {}, kube::Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The large annotation, the kind under names, the schemas and the status are there to be left
    // out: none of them may turn up in the JSON compared below.
    kube::Unstructured crd(
        kube::Json{{"apiVersion", "apiextensions.k8s.io/v1"},
                   {"kind", "CustomResourceDefinition"},
                   {"metadata",
                    {{"name", "widgets.x.io"}, {"annotations", {{"big", std::string(4096, 'x')}}}}},
                   {"spec",
                    {{"group", "x.io"},
                     {"names", {{"plural", "widgets"}, {"kind", "Widget"}}},
                     {"versions", c.versions}}},
                   {"status", {{"storedVersions", kube::Json::array({"v1"})}}}});
    CRDSummary s = CRDSummary::Of(crd);
    EXPECT_EQ(s.name, "widgets.x.io");
    EXPECT_EQ(s.group, "x.io");
    EXPECT_EQ(s.plural, "widgets");
    // Version defines no equality, so the entries are copied into pairs, which compare in order
    // and which the test library can print.
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& v : s.versions) got.emplace_back(v.name, v.served);
    EXPECT_EQ(got, c.summary);
    // Compares the whole object, so a field too many fails the test just as a missing one does.
    EXPECT_EQ(s.ToJSON(), (kube::Json{{"metadata", {{"name", "widgets.x.io"}}},
                                      {"spec",
                                       {{"group", "x.io"},
                                        {"names", {{"plural", "widgets"}}},
                                        {"versions", c.json_versions}}}}));
  }
}

}  // namespace
}  // namespace agent::pkg::sync_agent::agent
