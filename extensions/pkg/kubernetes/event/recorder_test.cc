#include "extensions/pkg/kubernetes/event/recorder.h"

#include <gtest/gtest.h>

#include "extensions/pkg/kubernetes/client/testing/read_only_client.h"
#include "platform/kube/errors.h"
#include "platform/log/testing/kv_capture.h"

namespace extensions::pkg::kubernetes::event {
namespace {

using platform::Context;
using platform::kube::Unstructured;
namespace kube = platform::kube;

struct Recorded {
  std::string name, type, reason, message;
};

class FakeRecorder : public EventRecorder {
 public:
  std::vector<Recorded> events;
  void Event(const kube::Object& o, const std::string& t, const std::string& r,
             const std::string& m) override {
    events.push_back({o.GetName(), t, r, m});
  }
  void AnnotatedEvent(const kube::Object& o, const kube::StringMap&, const std::string& t,
                      const std::string& r, const std::string& m) override {
    Event(o, t, r, m);
  }
};

// Reads: "cm" exists in "ns"; anything else is not found.
class FakeReader : public client::testing::ReadOnlyTestClient {
 public:
  std::vector<std::string> gets;
  platform::Status Get(const Context&, const kube::ObjectKey& key, Unstructured& obj) override {
    gets.push_back(key.String() + " " + obj.GetObjectKind().String());
    if (key.name != "cm") return kube::NewAPIError(404, "NotFound", "not found");
    (void)obj.SetName(key.name);
    (void)obj.SetNamespace(key.namespace_);
    return platform::Status();
  }
  platform::Status List(const Context&, const kube::GroupVersionKind&, const std::string&,
                        kube::UnstructuredList&, const kube::ListOptions&) override {
    return platform::Status::Error("unused");
  }
};

TEST(Recorder, NeedsAllArguments) {
  auto sink = std::make_shared<platform::log_::testing::KVCapture>();
  platform::log_::KVLogger log = sink->logger();
  auto r = NewRecorder(std::make_shared<FakeRecorder>(), std::make_shared<FakeReader>(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "invalid arguments passed to NewRecorder");
  EXPECT_FALSE(NewRecorder(nullptr, std::make_shared<FakeReader>(), &log).ok());
  EXPECT_FALSE(NewRecorder(std::make_shared<FakeRecorder>(), nullptr, &log).ok());
}

TEST(Recorder, RecordsOnTheObjectReadOrWarns) {
  auto sink = std::make_shared<platform::log_::testing::KVCapture>();
  platform::log_::KVLogger log = sink->logger();
  auto rec = std::make_shared<FakeRecorder>();
  auto reader = std::make_shared<FakeReader>();
  auto r = NewRecorder(rec, reader, &log);
  ASSERT_TRUE(r.ok());
  (*r)->EventWithGVKf(Context::Background(), {"ns", "cm"}, {"", "v1", "ConfigMap"}, "Normal",
                      "Synced", "synced %s in %d tries (%q) 100%%", {"cm", "3", "ok"});
  ASSERT_EQ(rec->events.size(), 1u);
  EXPECT_EQ(rec->events[0].name, "cm");
  EXPECT_EQ(rec->events[0].message, "synced cm in 3 tries (\"ok\") 100%");

  (*r)->EventWithGVK(Context::Background(), {"ns", "missing"}, {"apps", "v1", "Deployment"},
                     "Warning", "Failed", "m");
  EXPECT_EQ(rec->events.size(), 1u);
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msg, "unable to get runtime object to record event");
  EXPECT_FALSE(records[0].error);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(records[0].fields, (Fields{{"sub-component", "event-recorder"},
                                       {"namespaced", "ns/missing"},
                                       {"gvk", "apps/v1, Kind=Deployment"}}));

  // A cluster-scoped kind reads without a namespace.
  (*r)->EventWithGVK(Context::Background(), {"", "node-1"}, {"", "v1", "Node"}, "Normal", "R", "m");
  EXPECT_EQ(reader->gets.back(), "node-1 /v1, Kind=Node");
}

TEST(Sprintf, MissingArguments) {
  EXPECT_EQ(Sprintf("%s and %s", {"a"}), "a and %!s(MISSING)");
  EXPECT_EQ(Sprintf("%x stays", {}), "%x stays");
}

}  // namespace
}  // namespace extensions::pkg::kubernetes::event
