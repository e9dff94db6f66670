#include "platform/manager/handler.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/kube/unstructured.h"

namespace platform::manager {
namespace {

using kube::Json;

ObjectRef Named(const std::string& name, Json owners = Json::array()) {
  return std::make_shared<kube::Unstructured>(
      Json{{"apiVersion", "v1"},
           {"kind", "ConfigMap"},
           {"metadata", {{"namespace", "ns"}, {"name", name}, {"ownerReferences", owners}}}});
}

std::set<std::string> Drain(RateLimitingQueue& q) {
  std::set<std::string> out;
  while (q.Len() > 0) {
    auto item = q.Get();
    if (!item) break;
    out.insert(*item);
    q.Done(*item);
  }
  return out;
}

// An object without a name stands for no request: its key would read back
// as the empty request, which a reconciler could take for every object.
TEST(HandlerTest, NoRequestWithoutAName) {
  const Context ctx = Context::Background();
  Json owners = Json::array({{{"apiVersion", "g/v1"}, {"kind", "Owner"}, {"name", "o"}},
                             {{"apiVersion", "g/v1"}, {"kind", "Owner"}, {"name", ""}}});
  struct Case {
    std::string name;
    std::shared_ptr<EventHandler> handler;
    // The requests of every kind of event of an object without a name, and
    // of the creation of "a".
    std::set<std::string> unnamed, named;
  };
  const std::vector<Case> cases = {
      {"object", EnqueueRequestForObject(), {}, {"ns/a"}},
      {"map",
       EnqueueRequestsFromMapFunc([](const Context&, const kube::Object& o) {
         return std::vector<Request>{{"", o.GetName()}, {"x", ""}};
       }),
       {},
       {"/a"}},
      // The owner reference without a name gives none either.
      {"owner", EnqueueRequestForOwner("g", "Owner", false), {"ns/o"}, {"ns/o"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimitingQueue q;
    c.handler->Create(ctx, {Named("", owners)}, q);
    c.handler->Update(ctx, {Named("", owners), Named("", owners)}, q);
    c.handler->Delete(ctx, {Named("", owners)}, q);
    c.handler->Generic(ctx, {Named("", owners)}, q);
    EXPECT_EQ(Drain(q), c.unnamed);
    c.handler->Create(ctx, {Named("a", owners)}, q);
    EXPECT_EQ(Drain(q), c.named);
  }
}

}  // namespace
}  // namespace platform::manager
