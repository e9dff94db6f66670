/*
 * Drives the reconciler from end to end: a test puts an intent on a control plane server, the
 * agent's manager reconciles it against a test cluster, and the test reads back status patches and
 * live objects. The fixture holds the environment, the detach lock and the reconciler, and
 * registers the reconciler before the manager starts. A table covers the outcomes of single
 * actions; the other tests cover refused status writes, an action replaced under one ID, finished
 * intents and the detach lock. Reconciles run in the background, so results are polled for.
 */
#include "agent/pkg/intent-agent/controllers/remote_resource_controller.h"

#include <gtest/gtest.h>

#include "agent/pkg/intent-agent/controllers/testing/env.h"
#include "platform/context/testing/eventually.h"
#include "platform/kube/base64.h"
#include "platform/kube/errors.h"
#include "test/cluster/fixture.h"

namespace agent::pkg::intent_agent::controllers {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Status;
using platform::kube::Json;
using platform::kube::Unstructured;
using testing::Eventually;
using testing::MakeIntent;
namespace intentpb = ::qalm::agent::v1alpha1::intent;

const platform::kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

// The name and group are joined with a dot, and an empty group adds nothing. The empty kind checks
// that the guess does not look at the last letter of an empty name.
TEST(GuessResourceTest, Plurals) {
  EXPECT_EQ(GuessResource({"apps", "v1", "Deployment"}).String(), "deployments.apps");
  EXPECT_EQ(GuessResource({"", "v1", "Ingress"}).String(), "ingresses");
  EXPECT_EQ(GuessResource({"x", "v1", "Policy"}).String(), "policies.x");
  EXPECT_EQ(GuessResource({"", "v1", ""}).String(), "");
}

class RemoteResourceTest : public test::cluster::ClusterTest {
 protected:
  void SetUp() override {
    // The base class goes first, as the kubeconfig path passed to Init comes from its cluster.
    ClusterTest::SetUp();
    ASSERT_TRUE(env_.Init(cluster().admin_kubeconfig_path()).ok());
    // No options are given, so the tests run with the defaults: ten workers, a 30 second deadline
    // and tokens for a day.
    reconciler_ = std::make_shared<RemoteResourceReconciler>(
        Dependencies{
            .client = env_.manager().GetClient(),
            .intents = env_.intents(),
            .log = env_.manager().GetLogger(),
            .intent_status_writer = env_.intent_client(),
            .detach_lock = lock_,
        },
        env_.api());
    // The controller has to be registered before Start below, so that it is there when the manager
    // begins to run.
    Status s = reconciler_->SetupWithManager(env_.manager());
    ASSERT_TRUE(s.ok()) << s.message();
    env_.Start();
  }
  void TearDown() override { env_.Stop(); }

  std::string ConfigMap(const std::string& name, const std::string& extra = "") {
    return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"namespace":")" + ns() +
           R"(","name":")" + name + R"("}, "data":{"k":"v1"})" + extra + "}";
  }
  // Goes to the API server directly and not through the agent. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value; a failure gives back an empty object.
  Unstructured Create(const std::string& json) {
    auto obj = Unstructured::FromJSON(json);
    EXPECT_TRUE(obj.ok());
    auto made = env_.api()->Create(Context::Background(), kConfigMaps, ns(), *obj);
    EXPECT_TRUE(made.ok()) << made.status().message();
    return made.ok() ? *made : Unstructured();
  }
  // Reconciles of intent `id` that found its action finished and left it.
  size_t LeftAsProcessed(const std::string& id) {
    size_t n = 0;
    for (const auto& r : env_.logs().records()) {
      if (r.msg != "intent is already processed") continue;
      // The comparison yields a bool, which adds one for a matching field.
      for (const auto& [key, value] : r.fields) n += key == "intentID" && value == id;
    }
    return n;
  }
  platform::Result<Unstructured> Live(const std::string& name) {
    return env_.api()->Get(Context::Background(), kConfigMaps, ns(), name);
  }
  // Puts an action intent and waits for a final phase at the control plane.
  std::optional<intentpb::Intent> Run(const std::string& id, const std::string& body) {
    env_.server().PutIntent(MakeIntent(id, "RemoteResourceAction", body));
    std::optional<intentpb::Intent> got;
    // The result of the wait is dropped. After a timeout got holds the last read, which may be
    // empty or lack a final phase, so callers check both.
    Eventually([&] {
      got = env_.server().GetIntent(id);
      return got && (got->status().phase() == intentpb::APPLIED ||
                     got->status().phase() == intentpb::FAILED);
    });
    return got;
  }
  size_t PatchesOf(const std::string& id) {
    size_t n = 0;
    // Counts status writes as the server received them, refused ones included; the replacement
    // test waits for a refused write with it.
    for (const auto& p : env_.server().Patches()) n += p.full_name().name() == id;
    return n;
  }

  testing::IntentEnv env_;
  // Shared with the reconciler, so a test can set it while the manager is running.
  std::shared_ptr<common::DetachLock> lock_ = std::make_shared<common::DetachLock>();
  std::shared_ptr<RemoteResourceReconciler> reconciler_;
};

// The extra text lands inside spec, right after the resource, so it must start with a comma, as in
// ,"patch":{...}.
std::string Action(const std::string& type, const std::string& resource,
                   const std::string& extra = "") {
  // The name "act" is fixed, so it appears in decoding errors whatever the ID of the intent is.
  return R"({"apiVersion":"intents.qalm.example/v1alpha1","kind":"RemoteResourceAction",)"
         R"("metadata":{"name":"act"},"spec":{"type":")" +
         type + R"(","resource":)" + resource + extra + "}}";
}

// The claims of a JWT.
Json Claims(const std::string& token) {
  // A JWT is three parts joined by dots, and the claims are the middle one. The signature is not
  // checked.
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  std::string part = token.substr(first + 1, second - first - 1);
  // JWTs use the URL alphabet of base64 without padding. The two differing characters are mapped
  // back, then "=" is added up to a multiple of four: a part of 6 characters gets two.
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4 != 0) part += '=';
  auto text = platform::kube::Base64Decode(part);
  // Bad input gives a null or discarded value and no exception; neither is an object, which is
  // what the caller asserts.
  return text.ok() ? Json::parse(*text, nullptr, false) : Json();
}

TEST_F(RemoteResourceTest, ActionTable) {
  // Each case that changes a ConfigMap has one of its own, so no case depends on the edits of
  // another. The two objects kept in variables supply UIDs for the get and delete cases.
  Unstructured got_cm = Create(ConfigMap("cm-get"));
  Create(ConfigMap("cm-update"));
  Create(ConfigMap("cm-merge"));
  Create(ConfigMap("cm-json"));
  Create(ConfigMap("cm-strategic"));
  Create(ConfigMap("cm-nopatch"));
  Create(ConfigMap("cm-badtype"));
  Unstructured del_cm = Create(ConfigMap("cm-delete"));
  Unstructured sa;
  {
    // Token requests need a live service account. It has no expiration annotation, so the lifetime
    // in the token cases can come only from the action's resource.
    auto obj = Unstructured::FromJSON(R"({"apiVersion":"v1","kind":"ServiceAccount",)"
                                      R"("metadata":{"name":"robot"}})");
    auto made =
        env_.api()->Create(Context::Background(), {"", "v1", "serviceaccounts"}, ns(), *obj);
    ASSERT_TRUE(made.ok()) << made.status().message();
  }
  auto sa_with = [&](const std::string& duration) {
    return R"({"apiVersion":"v1","kind":"ServiceAccount","metadata":{"namespace":")" + ns() +
           R"(","name":"robot","annotations":{"token-expiration-duration":")" + duration +
           R"("}}})";
  };

  struct Case {
    std::string id;
    std::string body;
    intentpb::Phase phase;
    // Checks the intent's status body.
    std::function<void(const Json&)> check;
  };
  // For a call that was tried or refused and failed: the error sits in the result, and the action
  // still counts as processed.
  auto code_is = [](int code, const std::string& reason) {
    return [code, reason](const Json& b) {
      EXPECT_EQ(b["result"]["error"].value("code", 0), code) << b.dump();
      EXPECT_EQ(b["result"]["error"].value("reason", ""), reason) << b.dump();
      EXPECT_EQ(b.value("computedState", ""), "Processed");
    };
  };
  // Checks the whole status object, so an extra member would fail, then hands the returned
  // resource to the check of the case.
  auto success = [](const std::function<void(const Json&)>& more) {
    return [more](const Json& b) {
      EXPECT_EQ(b["result"]["error"], (Json{{"metadata", Json::object()}, {"status", "Success"}}))
          << b.dump();
      EXPECT_EQ(b.value("computedState", ""), "Processed");
      more(b["result"]["resource"]);
    };
  };
  // The case lambdas hold this by reference; they run in the loop below, while it is still in
  // scope.
  std::string uid = got_cm.GetUID();
  const std::vector<Case> cases = {
      {"get-uid",
       Action("Get", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"namespace":")" + ns() +
                         R"(","name":"cm-get","uid":")" + uid + R"("}})"),
       intentpb::APPLIED, success([&](const Json& r) {
         EXPECT_EQ(r["data"]["k"], "v1");
         EXPECT_EQ(r["metadata"]["uid"], uid);
       })},
      {"get-other-uid",
       Action("Get", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"namespace":")" + ns() +
                         R"(","name":"cm-get","uid":"not-this-one"}})"),
       intentpb::APPLIED,
       [&](const Json& b) {
         // The ConfigMap exists but has another UID, which is reported as a conflict and not as
         // missing.
         code_is(409, "Conflict")(b);
         EXPECT_FALSE(b["result"].contains("resource")) << "the live object is not returned";
       }},
      {"get-no-uid",
       Action("Get", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"namespace":")" + ns() +
                         R"(","name":"cm-get"}})"),
       intentpb::APPLIED, success([&](const Json& r) { EXPECT_EQ(r["metadata"]["uid"], uid); })},
      {"create", Action("Create", ConfigMap("cm-created")), intentpb::APPLIED,
       success([&](const Json& r) {
         EXPECT_FALSE(r["metadata"].value("uid", "").empty());
         auto live = Live("cm-created");
         ASSERT_TRUE(live.ok());
         // Equal UIDs show that the returned object is the one the server stored, not the request
         // echoed back.
         EXPECT_EQ(live->GetUID(), r["metadata"]["uid"]);
       })},
      {"update",
       Action("Update",
              ConfigMap("cm-update").replace(ConfigMap("cm-update").find("v1\"}"), 4, "v2\"}")),
       intentpb::APPLIED, success([&](const Json&) {
         // The request was made by swapping v1"} for v2"} in the text. The closing brace in the
         // search keeps it from hitting the v1 of apiVersion.
         auto live = Live("cm-update");
         ASSERT_TRUE(live.ok());
         EXPECT_EQ((*live->Field({"data", "k"})), "v2");
       })},
      {"patch-merge",
       Action("Patch", ConfigMap("cm-merge"),
              R"(,"patch":{"type":"application/merge-patch+json","data":{"data":{"m":"1"}}})"),
       intentpb::APPLIED, success([&](const Json& r) { EXPECT_EQ(r["data"]["m"], "1"); })},
      {"patch-json",
       Action("Patch", ConfigMap("cm-json"),
              R"(,"patch":{"type":"application/json-patch+json",)"
              R"("data":[{"op":"add","path":"/data/j","value":"2"}]})"),
       intentpb::APPLIED, success([&](const Json& r) { EXPECT_EQ(r["data"]["j"], "2"); })},
      {"patch-strategic",
       Action("Patch", ConfigMap("cm-strategic"),
              R"(,"patch":{"type":"application/strategic-merge-patch+json",)"
              R"("data":{"data":{"s":"3"}}})"),
       intentpb::APPLIED, success([&](const Json& r) { EXPECT_EQ(r["data"]["s"], "3"); })},
      {"patch-missing", Action("Patch", ConfigMap("cm-nopatch")), intentpb::APPLIED,
       [&](const Json& b) {
         // The code comes through as 400 and not 500, because the reconciler builds this error as
         // an API status.
         code_is(400, "BadRequest")(b);
         EXPECT_EQ(b["result"]["error"]["message"], "nil patch");
       }},
      {"patch-bad-type",
       Action("Patch", ConfigMap("cm-badtype"),
              R"(,"patch":{"type":"text/plain\r\nX-Injected: 1","data":{"data":{"k":"x"}}})"),
       intentpb::APPLIED,
       [&](const Json& b) {
         // The type is none of the known patch types, so parsing it fails before a request is
         // made, and the plain error becomes a 500.
         code_is(500, "InternalError")(b);
         auto live = Live("cm-badtype");
         ASSERT_TRUE(live.ok());
         EXPECT_EQ(*live->Field({"data", "k"}), "v1") << "nothing was sent";
       }},
      {"delete-uid",
       Action("Delete", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"namespace":")" +
                            ns() + R"(","name":"cm-delete","uid":")" + del_cm.GetUID() + R"("}})"),
       intentpb::APPLIED, success([&](const Json&) {
         // Polled, as the object may stay readable for a moment after the delete call has
         // returned.
         EXPECT_TRUE(
             Eventually([&] { return platform::kube::IsNotFound(Live("cm-delete").status()); }));
       })},
      {"delete-missing", Action("Delete", ConfigMap("cm-never")), intentpb::APPLIED,
       code_is(404, "NotFound")},
      {"lower-case-get", Action("get", ConfigMap("cm-get")), intentpb::APPLIED,
       [&](const Json& b) {
         // Types are case-sensitive, so "get" is an unsupported action even though the object
         // exists.
         code_is(405, "MethodNotAllowed")(b);
         EXPECT_EQ(b["result"]["error"]["message"],
                   "get is not supported on resources of kind \"configmaps\"");
       }},
      {"token-1h30m", Action("GetSvcAccToken", sa_with("1h30m")), intentpb::APPLIED,
       success([&](const Json& r) {
         // The target was a ServiceAccount; the result replaces it with a Secret of the same name
         // that carries the token.
         EXPECT_EQ(r["kind"], "Secret");
         EXPECT_EQ(r["metadata"]["name"], "robot");
         Json claims = Claims(r["stringData"].value("token", ""));
         ASSERT_TRUE(claims.is_object());
         // The lifetime is expiry minus issue time, so the clocks do not matter: 1h30m is 3600 +
         // 1800 = 5400 seconds.
         EXPECT_EQ(claims.value("exp", 0) - claims.value("iat", 0), 5400);
         auto stored = env_.api()->List(Context::Background(), {"", "v1", "secrets"}, ns());
         ASSERT_TRUE(stored.ok());
         EXPECT_TRUE(stored->items.empty()) << "no Secret is stored";
       })},
      {"token-bare-number", Action("GetSvcAccToken", sa_with("5")), intentpb::APPLIED,
       code_is(500, "InternalError")},
      {"traversing-name",
       Action("Delete", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"namespace":")" +
                            ns() + R"(","name":".."}})"),
       intentpb::APPLIED, code_is(500, "InternalError")},
      {"traversing-name-in-path",
       Action("Update", R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"namespace":")" +
                            ns() + R"(","name":"x/../cm-update"}})"),
       intentpb::APPLIED, code_is(500, "InternalError")},
      {"not-json", "{not json", intentpb::FAILED,
       [](const Json& b) {
         // Calling rfind with position 0 tests for a prefix. The intent ID follows it, since the
         // body could not be decoded at all.
         EXPECT_EQ(b.value("error", "").rfind("unmarshalling intent not-json: ", 0), 0u)
             << b.dump();
       }},
      {"no-kind", Action("Create", R"({"apiVersion":"v1","metadata":{"name":"x"}})"),
       intentpb::FAILED,
       [](const Json& b) {
         // Here the body decoded but its resource has no kind, so the message names the action,
         // "act", and not the intent.
         EXPECT_EQ(b.value("error", "").rfind("unmarshalling action act: ", 0), 0u) << b.dump();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Run waits for the outcome before the next case starts, so cases run one at a time in table
    // order.
    auto got = Run(c.id, c.body);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status().phase(), c.phase);
    // With exceptions off, text that is not JSON gives a discarded value, which the next line
    // reports along with the raw body.
    Json body = Json::parse(got->status().body().raw(), nullptr, false);
    ASSERT_TRUE(body.is_object()) << got->status().body().raw();
    c.check(body);
  }
}

// The body each Patch request of `id` carried, in order.
std::vector<std::string> SentBodies(test::controlplane::ControlPlaneServer& server,
                                    const std::string& id) {
  std::vector<std::string> out;
  for (const auto& p : server.Patches()) {
    if (p.full_name().name() != id) continue;
    for (const auto& op : p.patch()) {
      // A status write may patch other paths as well, so just the operation on the body is taken.
      if (op.path() == "/status/body") out.push_back(op.value().string_value());
    }
  }
  return out;
}

TEST_F(RemoteResourceTest, ARefusedStatusWriteResendsTheOutcomeInsteadOfRunningAgain) {
  Status s = [&] {
    auto obj = Unstructured::FromJSON(R"({"apiVersion":"v1","kind":"ServiceAccount",)"
                                      R"("metadata":{"name":"robot"}})");
    return env_.api()
        ->Create(Context::Background(), {"", "v1", "serviceaccounts"}, ns(), *obj)
        .status();
  }();
  ASSERT_TRUE(s.ok()) << s.message();

  for (const std::string id : {"once-create", "once-token"}) {
    SCOPED_TRACE(id);
    // Refuses one write: the first attempt fails after the cluster call was made, and the retry
    // gets through.
    env_.server().FailPatches(1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later"));
    std::string body = id == "once-create" ? Action("Create", ConfigMap("cm-once"))
                                           : Action("GetSvcAccToken",
                                                    R"({"apiVersion":"v1","kind":"ServiceAccount",)"
                                                    R"("metadata":{"namespace":")" +
                                                        ns() + R"(","name":"robot"}})");
    auto got = Run(id, body);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status().phase(), intentpb::APPLIED);
    auto sent = SentBodies(env_.server(), id);
    ASSERT_EQ(sent.size(), 2u) << "one refused write, one accepted";
    // Equal bodies tell a re-send from a second run: a second create would report that cm-once
    // already exists, and a second token request would be expected to bring a different token.
    EXPECT_EQ(sent[0], sent[1]) << "the same outcome, not a second run";
    Json result = Json::parse(sent[1], nullptr, false);
    EXPECT_EQ(result["result"]["error"]["status"], "Success") << sent[1];
    // The entry goes in a later pass, when the cache shows the final phase, so this has to be
    // waited for.
    EXPECT_TRUE(Eventually([&] { return reconciler_->RememberedOutcomes() == 0; }))
        << "forgotten once the cache shows APPLIED";
  }
  auto cms = env_.api()->List(Context::Background(), kConfigMaps, ns());
  ASSERT_TRUE(cms.ok());
  int created = 0;
  for (const auto& cm : cms->items) created += cm.GetName() == "cm-once";
  EXPECT_EQ(created, 1);
}

// The control plane replaces an action under the same ID while the first
// one's outcome is still kept (its status writes are refused, so the cache
// never shows it APPLIED): the second action runs, and its own outcome is
// reported.
TEST_F(RemoteResourceTest, AnActionReplacedUnderTheSameIDRuns) {
  const std::string id = "replaced";
  // The count is large enough to refuse each retry until the test lifts it below.
  env_.server().FailPatches(1000, grpc::Status(grpc::StatusCode::UNAVAILABLE, "try later"));
  env_.server().PutIntent(
      MakeIntent(id, "RemoteResourceAction", Action("Create", ConfigMap("cm-first"))));
  // Both conditions are needed: the object shows that the call was made, and a received write
  // shows that the outcome was already kept, because the reconciler keeps it before it writes.
  ASSERT_TRUE(Eventually([&] { return Live("cm-first").ok() && PatchesOf(id) >= 1; }));
  // Retries of the refused write send the same entry again and add none.
  ASSERT_EQ(reconciler_->RememberedOutcomes(), 1u);
  env_.server().PutIntent(
      MakeIntent(id, "RemoteResourceAction", Action("Create", ConfigMap("cm-second"))));
  // The replacement in the cache before any write is let through.
  auto client = env_.manager().GetClient();
  // This reads through the manager's client, as the reconciler's own view is what decides which
  // action it finds under the ID.
  ASSERT_TRUE(Eventually([&] {
    adapter::Intent intent;
    return client->Get(Context::Background(), {"", id}, &intent).ok() &&
           intent.message()->spec().body().raw().find("cm-second") != std::string::npos;
  }));
  // A count of zero ends the refusals, so the next retry can report its outcome.
  env_.server().FailPatches(0, grpc::Status::OK);
  ASSERT_TRUE(Eventually([&] {
    auto got = env_.server().GetIntent(id);
    return got && got->status().phase() == intentpb::APPLIED;
  }));
  EXPECT_TRUE(Eventually([&] { return Live("cm-second").ok(); })) << "the second action ran";
  Json body = Json::parse(env_.server().GetIntent(id)->status().body().raw(), nullptr, false);
  // The name tells whose outcome was reported. If outcomes were matched by ID alone, the kept
  // result for cm-first would be sent here and cm-second would not be created.
  EXPECT_EQ(body["result"]["resource"]["metadata"]["name"], "cm-second") << body.dump();
}

TEST_F(RemoteResourceTest, FinishedActionsAreNotRunAgain) {
  // Applied: a changed body is not run.
  auto got = Run("applied", Action("Create", ConfigMap("cm-applied")));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->status().phase(), intentpb::APPLIED);
  ASSERT_TRUE(Live("cm-applied").ok());
  // An empty map means that a pass has seen this intent as APPLIED in the cache, so the next step
  // starts from a settled state.
  ASSERT_TRUE(Eventually([&] { return reconciler_->RememberedOutcomes() == 0; }));
  // The log already holds entries for this intent, so the later check has to look for more than
  // this count.
  const size_t applied_left = LeftAsProcessed("applied");
  // The copy keeps its APPLIED phase and changes only the body, so the phase alone must keep the
  // new action from running.
  got->mutable_spec()->mutable_body()->set_raw(Action("Create", ConfigMap("cm-applied-2")));
  env_.server().PutIntent(*got);

  // A computed state: reported once as APPLIED with the action's own status.
  const std::string done_status =
      R"({"computedState":"Processed","result":{"error":{"metadata":{},"status":"Success"}}})";
  std::string done_body = Action("Create", ConfigMap("cm-computed"));
  // Inserted before the last brace, which puts the status beside spec at the top level of the
  // action.
  done_body.insert(done_body.size() - 1, R"(,"status":)" + done_status);
  auto computed = Run("computed", done_body);
  ASSERT_TRUE(computed.has_value());
  EXPECT_EQ(computed->status().phase(), intentpb::APPLIED);
  // Compared as parsed JSON, so member order and spacing in the written text do not matter.
  EXPECT_EQ(Json::parse(computed->status().body().raw()), Json::parse(done_status));

  // Already FAILED at the control plane.
  auto failed = MakeIntent("failed", "RemoteResourceAction", Action("Create", ConfigMap("cm-f")));
  // The phase is set before the intent is put, so the agent sees it as final from its first read.
  failed.mutable_status()->set_phase(intentpb::FAILED);
  env_.server().PutIntent(failed);

  // Each has been reconciled since and left as it was.
  ASSERT_TRUE(Eventually([&] {
    return LeftAsProcessed("applied") > applied_left && LeftAsProcessed("computed") >= 1 &&
           LeftAsProcessed("failed") >= 1;
  })) << "a finished action was not reconciled";
  // Checked after the wait above, so these counts include what the later passes did. The one write
  // here belongs to the first run.
  EXPECT_EQ(PatchesOf("applied"), 1u);
  EXPECT_EQ(PatchesOf("computed"), 1u) << "the echo of the write ends it";
  // An intent that arrives with a final phase gets no status write at all.
  EXPECT_EQ(PatchesOf("failed"), 0u);
  EXPECT_TRUE(platform::kube::IsNotFound(Live("cm-applied-2").status()));
  EXPECT_TRUE(platform::kube::IsNotFound(Live("cm-computed").status()));
  EXPECT_TRUE(platform::kube::IsNotFound(Live("cm-f").status()));
}

TEST_F(RemoteResourceTest, NothingRunsWhileDetaching) {
  // Set before the intent is put, so no pass can slip through ahead of it.
  lock_->Set();
  env_.server().PutIntent(
      MakeIntent("locked", "RemoteResourceAction", Action("Create", ConfigMap("cm-locked"))));
  // Polls the control plane's record only: reads of the API server would
  // spend the rate limit the agent shares with this test's client.
  EXPECT_TRUE(platform::testing::Consistently([&] { return PatchesOf("locked") == 0; }, 1500ms));
  EXPECT_EQ(PatchesOf("locked"), 0u);
  // A single read after the waiting time shows that the call was not made, not just that its
  // outcome went unreported.
  EXPECT_TRUE(platform::kube::IsNotFound(Live("cm-locked").status()));
  EXPECT_TRUE(lock_->HasSynced());
}

}  // namespace
}  // namespace agent::pkg::intent_agent::controllers
