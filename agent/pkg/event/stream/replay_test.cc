#include "agent/pkg/event/stream/replay.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace agent::pkg::event::stream {
namespace {

// An event of the object `ns`/`name` of `resource`, tagged `tag` (in the
// object's data, so that each request is told apart).
ingest::PutEventsRequest Ev(ingest::EventType type, const std::string& ns, const std::string& name,
                            const std::string& tag, const std::string& resource = "configmaps") {
  ingest::PutEventsRequest r;
  auto* ev = r.mutable_event();
  ev->set_cluster_id("c1");
  ev->set_event_type(type);
  ev->mutable_resource_type()->set_version("v1");
  ev->mutable_resource_type()->set_resource(resource);
  ev->set_object_json(R"({"data":{"tag":")" + tag + R"("},"metadata":{"name":")" + name +
                      R"(","namespace":")" + ns + R"("}})");
  return r;
}

// The tags of what the buffer would replay, oldest first.
std::vector<std::string> Tags(const ReplayBuffer& b) {
  std::vector<std::string> tags;
  EXPECT_TRUE(b.ForEach([&](const ingest::PutEventsRequest& req, uint64_t) {
                 const std::string& j = req.event().object_json();
                 const size_t at = j.find(R"("tag":")") + 7;
                 tags.push_back(j.substr(at, j.find('"', at) - at));
                 return platform::Status();
               }).ok());
  return tags;
}

constexpr auto kAdded = ingest::ADDED;
constexpr auto kModified = ingest::MODIFIED;
constexpr auto kDeleted = ingest::DELETED;
constexpr auto kListed = ingest::LISTED;

TEST(ReplayBufferTest, KeepsTheLatestRequestOfEachObjectInTheOrderWritten) {
  struct Case {
    const char* name;
    std::vector<ingest::PutEventsRequest> sent;
    std::vector<std::string> replayed;
  } cases[] = {
      {"a later event of an object takes the place of the earlier one",
       {Ev(kModified, "n", "a", "1"), Ev(kModified, "n", "b", "2"), Ev(kModified, "n", "a", "3")},
       {"2", "3"}},
      {"another namespace or resource is another object",
       {Ev(kModified, "n1", "a", "1"), Ev(kModified, "n2", "a", "2"),
        Ev(kModified, "n1", "a", "3", "secrets")},
       {"1", "2", "3"}},
      {"a new object of a deleted one's name takes the place of the deletion",
       {Ev(kModified, "n", "a", "1"), Ev(kDeleted, "n", "a", "2"), Ev(kAdded, "n", "a", "3"),
        Ev(kModified, "n", "a", "4")},
       {"4"}},
      {"a later deletion takes the place of the earlier one and of what followed it",
       {Ev(kDeleted, "n", "a", "1"), Ev(kAdded, "n", "a", "2"), Ev(kDeleted, "n", "a", "3")},
       {"3"}},
      {"the whole state sent again each cycle keeps one cycle",
       {Ev(kListed, "", "x", "1"), Ev(kListed, "", "y", "2"), Ev(kListed, "", "x", "3"),
        Ev(kListed, "", "y", "4"), Ev(kListed, "", "x", "5"), Ev(kListed, "", "y", "6")},
       {"5", "6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayBuffer b(1 << 20);
    uint64_t seq = 0;
    for (const auto& r : c.sent) b.Add(r, seq++);
    EXPECT_EQ(Tags(b), c.replayed);
  }
}

// Its size after many changes of the same objects is the number of objects,
// and the bytes it counts are the bytes it keeps.
TEST(ReplayBufferTest, ManyChangesOfTheSameObjectsKeepOneEach) {
  ReplayBuffer b(4 << 20);
  uint64_t seq = 0;
  for (int round = 0; round < 1000; ++round) {
    for (int i = 0; i < 10; ++i) {
      b.Add(Ev(kModified, "n", "o" + std::to_string(i), std::to_string(round)), seq++);
    }
  }
  EXPECT_EQ(b.size(), 10u);
  size_t bytes = 0;
  ASSERT_TRUE(b.ForEach([&](const ingest::PutEventsRequest& r, uint64_t) {
                 bytes += ReplayBuffer::Footprint(r);
                 return platform::Status();
               }).ok());
  EXPECT_EQ(b.bytes(), bytes);
}

TEST(ReplayBufferTest, TheBoundDropsTheOldestAndForgetsThem) {
  const size_t one = ReplayBuffer::Footprint(Ev(kModified, "n", "a", "1"));
  ReplayBuffer b(3 * one);
  b.Add(Ev(kModified, "n", "a", "1"), 0);
  b.Add(Ev(kModified, "n", "b", "2"), 1);
  b.Add(Ev(kModified, "n", "c", "3"), 2);
  b.Add(Ev(kModified, "n", "d", "4"), 3);
  EXPECT_EQ(Tags(b), (std::vector<std::string>{"2", "3", "4"}));
  // "a" left with the bound: a new event of it is kept as any other.
  b.Add(Ev(kModified, "n", "a", "5"), 4);
  EXPECT_EQ(Tags(b), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(b.bytes(), 3 * one);

  // A request larger than the bound empties the buffer.
  ingest::PutEventsRequest big = Ev(kModified, "n", "e", std::string(3 * one, 'x'));
  b.Add(big, 5);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.bytes(), 0u);

  ReplayBuffer none(0);
  none.Add(Ev(kModified, "n", "a", "1"), 0);
  EXPECT_TRUE(none.empty());
}

// At the bound each request takes the place (and the buffer) of the oldest:
// what is kept, its order and its byte count must be those of the plain
// rule (drop the object's earlier request, append, drop the oldest until
// within the bound), whatever the sizes of the requests replaced; and so
// for requests given serialized already, whose bytes are then replayed as
// they came.
TEST(ReplayBufferTest, AtTheBoundKeepsWhatThePlainRuleKeeps) {
  struct Kept {
    std::string name, tag;
    size_t footprint;
    std::string serialized;
  };
  for (const bool given_serialized : {false, true}) {
    SCOPED_TRACE(given_serialized ? "given serialized" : "given as messages");
    const size_t bound = 40 * ReplayBuffer::Footprint(Ev(kModified, "n", "o0", "0"));
    ReplayBuffer b(bound);
    std::vector<Kept> model;
    for (int i = 0; i < 3000; ++i) {
      // Mostly new objects; every seventh an object seen a little before;
      // sizes from a few bytes to a twentieth of the bound and back.
      const std::string name = "o" + std::to_string(i % 7 == 0 ? i / 2 : i);
      const std::string tag = std::to_string(i) + std::string((i * 37) % (bound / 20), 'x');
      const ingest::PutEventsRequest req = Ev(kModified, "n", name, tag);
      const std::string serialized = req.SerializeAsString();
      if (given_serialized) {
        b.Add(req, serialized, static_cast<uint64_t>(i));
      } else {
        b.Add(req, static_cast<uint64_t>(i));
      }
      std::erase_if(model, [&](const Kept& k) { return k.name == name; });
      model.push_back({name, tag, ReplayBuffer::Footprint(req), serialized});
      size_t bytes = 0;
      for (const Kept& k : model) bytes += k.footprint;
      while (bytes > bound) {
        bytes -= model.front().footprint;
        model.erase(model.begin());
      }
      std::vector<std::string> want;
      for (const Kept& k : model) want.push_back(k.tag);
      ASSERT_EQ(Tags(b), want) << "after request " << i;
      ASSERT_EQ(b.bytes(), bytes) << "after request " << i;
    }
    std::vector<std::string> replayed, want;
    for (const Kept& k : model) want.push_back(k.serialized);
    ASSERT_TRUE(b.ForEachSerialized([&](std::string_view bytes, uint64_t) {
                   replayed.emplace_back(bytes);
                   return platform::Status();
                 }).ok());
    EXPECT_EQ(replayed, want);
  }
}

// Thousands of objects: the index grows, reuses the slots of those that
// left, shrinks once most are taken, and still finds each object's latest
// request to supersede.
TEST(ReplayBufferTest, ManyObjectsComeGoAndComeBack) {
  ReplayBuffer b(64 << 20);
  uint64_t seq = 0;
  // The latest tag of each object, in the order last written.
  std::vector<std::pair<int, std::string>> want;
  auto add = [&](int object, const std::string& tag) {
    b.Add(Ev(kModified, "n", "o" + std::to_string(object), tag), seq++);
    std::erase_if(want, [&](const auto& w) { return w.first == object; });
    want.emplace_back(object, tag);
  };
  auto tags = [&] {
    std::vector<std::string> t;
    for (const auto& w : want) t.push_back(w.second);
    return t;
  };
  for (int i = 0; i < 3000; ++i) add(i, "a" + std::to_string(i));
  // Every third object again, newest last.
  for (int i = 0; i < 3000; i += 3) add(i, "b" + std::to_string(i));
  ASSERT_EQ(Tags(b), tags());
  // All but the last hundred go (the service has them); then old objects
  // come back and supersede what is left of them.
  b.TakeThrough(seq - 101);
  want.erase(want.begin(), want.end() - 100);
  for (int i = 2700; i < 3000; ++i) add(i, "c" + std::to_string(i));
  ASSERT_EQ(Tags(b), tags());
  EXPECT_EQ(b.size(), want.size());
}

TEST(ReplayBufferTest, TakeFindsARequestByItsNumberOnlyWhileItIsKept) {
  ReplayBuffer b(1 << 20);
  b.Add(Ev(kModified, "n", "a", "1"), 7);
  b.Add(Ev(kModified, "n", "b", "2"), 8);
  b.Add(Ev(kModified, "n", "a", "3"), 9);  // supersedes 7
  EXPECT_FALSE(b.Take(7).has_value());
  auto taken = b.Take(8);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->event().object_json(), Ev(kModified, "n", "b", "2").event().object_json());
  EXPECT_FALSE(b.Take(8).has_value());
  EXPECT_EQ(Tags(b), (std::vector<std::string>{"3"}));
  // A new event of a taken object is kept again.
  b.Add(Ev(kModified, "n", "b", "4"), 10);
  EXPECT_EQ(Tags(b), (std::vector<std::string>{"3", "4"}));
}

// An identity the sender gives is what the object is: objects of one
// namespace and name with different identities are kept apart, a later
// event of one identity supersedes the earlier, and an identity never
// merges with an object known only by its JSON.
TEST(ReplayBufferTest, TheSendersIdentityTellsObjectsApart) {
  struct Sent {
    ingest::PutEventsRequest req;
    std::string identity;
  };
  struct Case {
    const char* name;
    std::vector<Sent> sent;
    std::vector<std::string> replayed;
  } cases[] = {
      {"one name, two identities",
       {{Ev(kListed, "agent", "web", "1"), "Deployment/team-a/web"},
        {Ev(kListed, "agent", "web", "2"), "Deployment/team-b/web"}},
       {"1", "2"}},
      {"one identity, a later event",
       {{Ev(kListed, "agent", "web", "1"), "Deployment/team-a/web"},
        {Ev(kListed, "agent", "other", "2"), "Deployment/team-b/web"},
        {Ev(kListed, "agent", "web", "3"), "Deployment/team-a/web"}},
       {"2", "3"}},
      {"an identity and the JSON's name",
       {{Ev(kListed, "agent", "web", "1"), "agent/web"}, {Ev(kListed, "agent", "web", "2"), ""}},
       {"1", "2"}},
      {"namespace and name, a later event",
       {{Ev(kListed, "agent", "web", "1"), ObjectIdentity("agent", "web")},
        {Ev(kListed, "agent", "db", "2"), ObjectIdentity("agent", "db")},
        {Ev(kDeleted, "agent", "web", "3"), ObjectIdentity("agent", "web")}},
       {"2", "3"}},
      {"namespace and name split apart differently",
       {{Ev(kListed, "a", "bc", "1"), ObjectIdentity("a", "bc")},
        {Ev(kListed, "ab", "c", "2"), ObjectIdentity("ab", "c")},
        {Ev(kListed, "", "abc", "3"), ObjectIdentity("", "abc")}},
       {"1", "2", "3"}},
      {"no name: the JSON's",
       {{Ev(kListed, "agent", "web", "1"), ObjectIdentity("agent", "")},
        {Ev(kListed, "agent", "web", "2"), ""}},
       {"2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayBuffer b(1 << 20);
    uint64_t seq = 0;
    for (const auto& s : c.sent) b.Add(s.req, seq++, s.identity);
    EXPECT_EQ(Tags(b), c.replayed);
  }
}

// What the service has confirmed leaves from the front, through a number.
TEST(ReplayBufferTest, TakeThroughTakesTheOldestUpToANumber) {
  ReplayBuffer b(1 << 20);
  for (uint64_t i = 0; i < 4; ++i)
    b.Add(Ev(kModified, "n", std::to_string(i), std::to_string(i)), i);
  b.TakeThrough(1);
  EXPECT_EQ(Tags(b), (std::vector<std::string>{"2", "3"}));
  b.TakeThrough(3);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.bytes(), 0u);
}

TEST(ReplayKeyTest, NamesTheObjectOfTheMetadataAtTheTop) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    const char* name;
    std::string json;
    const char* ns;  // nullptr: no key
    const char* object;
  } cases[] = {
      {"name and namespace", R"({"metadata":{"namespace":"n","name":"a"}})", "n", "a"},
      {"cluster-scoped", R"({"kind":"Node","metadata":{"name":"a"}})", "", "a"},
      {"metadata after other values",
       R"({"data":{"metadata":{"name":"inner"}},"items":[{"metadata":{"name":"x"}}],)"
       R"("metadata":{"labels":{"name":"label"},"name":"a","namespace":"n"}})",
       "n", "a"},
      {"space between the tokens", " {\n \"metadata\" : { \"name\" : \"a\" , \"uid\" : 5 } }", "",
       "a"},
      {"escaped text is kept as written", R"({"x":"\"metadata\"","metadata":{"name":"a\u0062"}})",
       "", "a\\u0062"},
      {"nesting of any depth before the metadata",
       R"({"data":)" + deep + R"(,"n":-1.5e3,"t":true,"metadata":{"name":"a"}})", "", "a"},
      {"no name", R"({"metadata":{"namespace":"n"}})", nullptr, nullptr},
      {"an empty name", R"({"metadata":{"name":""}})", nullptr, nullptr},
      {"a name that is not text", R"({"metadata":{"name":5}})", nullptr, nullptr},
      {"metadata that is not an object", R"({"metadata":"a","name":"a"})", nullptr, nullptr},
      {"not an object", R"([{"metadata":{"name":"a"}}])", nullptr, nullptr},
      {"not JSON", "a", nullptr, nullptr},
      {"empty", "", nullptr, nullptr},
      {"cut inside the metadata", R"({"metadata":{"name":"a")", nullptr, nullptr},
      {"cut inside a string", R"({"data":"a\)", nullptr, nullptr},
      {"no metadata", R"({"data":{"name":"a"}})", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ingest::Event ev;
    ev.set_cluster_id("c1");
    ev.mutable_resource_type()->set_version("v1");
    ev.mutable_resource_type()->set_resource("configmaps");
    ev.set_object_json(c.json);
    const std::string key = ReplayKey(ev);
    if (c.ns == nullptr) {
      EXPECT_EQ(key, "");
      continue;
    }
    EXPECT_EQ(key, std::string("c1") + '\0' + "" + '\0' + "v1" + '\0' + "configmaps" + '\0' + c.ns +
                       '\0' + c.object);
  }
}

}  // namespace
}  // namespace agent::pkg::event::stream
