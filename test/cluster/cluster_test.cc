/*
 * Exercises the shared API server over real HTTP, along with the process helpers beneath it. Most
 * tests use a fixture that gives each a fresh namespace, so object names such as "settings" need
 * be unique only within one test. Its Call helper sends requests as the unrestricted admin, while
 * tests about identity mint a user and act through that user's client. Cluster-scoped objects,
 * such as the installed definition, are shared by the whole binary.
 */
#include "test/cluster/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "platform/context/testing/eventually.h"
#include "test/cluster/fixture.h"
#include "test/cluster/process.h"

namespace test::cluster {
namespace {

using nlohmann::json;

const std::string kWidgetsCrd =
    std::string(AGENT_SOURCE_DIR) + "/test/cluster/testdata/widgets-crd.yaml";

// With exceptions turned off, a body that is not JSON gives a discarded value instead of a throw.
// Callers assert the status first, so a refusal is reported with its body.
json Parse(const HttpResponse& r) { return json::parse(r.body, nullptr, false); }

// Waits until `pid` runs /bin/sleep, that is, has passed everything
// StartProcess sets up between fork and exec.
bool WaitSleeping(pid_t pid) {
  // Until execve succeeds, the child still carries the name it inherited at fork. A comm file that
  // cannot be read counts as not ready yet.
  return platform::testing::Eventually(
      [pid] {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        return std::getline(comm, name) && name == "sleep";
      },
      std::chrono::seconds(10));
}

// The kernel kills a child started with die_with_parent when the thread that
// started it ends; one started without it (the cluster's watchdog) lives on.
TEST(StartProcessTest, OnlyDieWithParentChildrenEndWithTheStartingThread) {
  // An ASSERT inside the lambda leaves only the lambda, so -1 lets the main thread see, after the
  // join, that a start failed.
  pid_t dies = -1;
  pid_t lives = -1;
  std::thread starter([&] {
    ProcessSpec spec;
    spec.argv = {"/bin/sleep", "60"};
    spec.own_group = true;
    spec.die_with_parent = true;
    platform::Result<pid_t> pid = StartProcess(spec);
    ASSERT_TRUE(pid.ok()) << pid.status().message();
    dies = *pid;
    spec.die_with_parent = false;
    pid = StartProcess(spec);
    ASSERT_TRUE(pid.ok()) << pid.status().message();
    lives = *pid;
    // Both children must be past exec before this thread ends. If it ended before the first
    // child's prctl, the death signal would not be armed in time, and getppid would still match
    // because the test process lives on.
    EXPECT_TRUE(WaitSleeping(dies));
    EXPECT_TRUE(WaitSleeping(lives));
  });
  starter.join();
  ASSERT_GT(dies, 0);
  ASSERT_GT(lives, 0);
  // WaitProcess reports death by signal as 128 plus the signal number, so SIGKILL (9) gives 137.
  EXPECT_EQ(WaitProcess(dies, std::chrono::seconds(10)), 128 + SIGKILL);
  EXPECT_EQ(getpgid(lives), lives);
  // No result within 200 ms means the child has not ended, although its starting thread has.
  EXPECT_EQ(WaitProcess(lives, std::chrono::milliseconds(200)), std::nullopt);
  // The survivor would sleep for 60 seconds, so it is killed here and then reaped by the wait.
  kill(lives, SIGKILL);
  EXPECT_EQ(WaitProcess(lives, std::chrono::seconds(10)), 128 + SIGKILL);
}

class TestClusterTest : public ClusterTest {
 protected:
  HttpResponse Call(const std::string& method, const std::string& path, const json& body = {}) {
    // Without a body argument the json is null. It has to become an empty string, because dump()
    // would yield the text "null" and Do would send that as a body.
    platform::Result<HttpResponse> r =
        cluster().AdminClient().Do(method, path, body.is_null() ? "" : body.dump());
    EXPECT_TRUE(r.ok()) << r.status().message();
    // After a transport failure the caller gets status 0, which matches no expected status, so its
    // own check fails too.
    return r.ok() ? *r : HttpResponse{};
  }
  std::string ConfigMaps() { return "/api/v1/namespaces/" + ns() + "/configmaps"; }
};

TEST_F(TestClusterTest, ConfigMapCreateGetAndWatch) {
  HttpResponse created = Call("POST", ConfigMaps(),
                              {{"apiVersion", "v1"},
                               {"kind", "ConfigMap"},
                               {"metadata", {{"name", "settings"}}},
                               {"data", {{"colour", "blue"}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  std::string rv = Parse(created)["metadata"]["resourceVersion"];

  HttpResponse got = Call("GET", ConfigMaps() + "/settings");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Parse(got)["data"]["colour"], "blue");

  // A watch from the creation's version sees the later change, whenever the
  // watch gets established relative to it.
  std::optional<json> event;
  // The watcher thread writes event and status, and the main thread reads them only after join;
  // that order replaces a lock.
  platform::Result<long> status = 0L;
  std::thread watcher([&] {
    std::string buffer;
    status = cluster().AdminClient().Stream(
        ConfigMaps() + "?watch=true&resourceVersion=" + rv +
            "&fieldSelector=metadata.name%3Dsettings&timeoutSeconds=30",
        [&](std::string_view chunk) {
          // Chunks need not line up with events: one may end in the middle of a JSON line. Text is
          // collected until the first newline, that one line is parsed, and returning false ends
          // the stream.
          buffer.append(chunk);
          size_t end = buffer.find('\n');
          if (end == std::string::npos) return true;
          event = json::parse(buffer.substr(0, end), nullptr, false);
          return false;
        },
        std::chrono::seconds(30));
  });
  HttpResponse patched = Call("PUT", ConfigMaps() + "/settings",
                              {{"apiVersion", "v1"},
                               {"kind", "ConfigMap"},
                               {"metadata", {{"name", "settings"}, {"resourceVersion", rv}}},
                               {"data", {{"colour", "green"}}}});
  // This must not be an ASSERT: returning before the join would destroy a joinable thread, which
  // terminates the process.
  EXPECT_EQ(patched.status, 200) << patched.body;
  watcher.join();
  ASSERT_TRUE(status.ok()) << status.status().message();
  EXPECT_EQ(*status, 200);
  ASSERT_TRUE(event.has_value());
  // The watch starts after version rv, so the creation itself is not delivered and the update is
  // the first event.
  EXPECT_EQ((*event)["type"], "MODIFIED") << event->dump();
  EXPECT_EQ((*event)["object"]["data"]["colour"], "green") << event->dump();
}

TEST_F(TestClusterTest, CrdBecomesServedAndCanBeReinstalled) {
  ASSERT_TRUE(cluster().InstallCRDs({kWidgetsCrd}).ok());
  std::string widgets = "/apis/harness.test/v1/namespaces/" + ns() + "/widgets";
  HttpResponse created = Call("POST", widgets,
                              {{"apiVersion", "harness.test/v1"},
                               {"kind", "Widget"},
                               {"metadata", {{"name", "w1"}}},
                               {"spec", {{"size", 3}, {"label", "small"}}}});
  // No retry is needed here, since InstallCRDs returns only once the new type is served.
  ASSERT_EQ(created.status, 201) << created.body;
  // The schema is in force: size must be at least 1.
  HttpResponse invalid = Call("POST", widgets,
                              {{"apiVersion", "harness.test/v1"},
                               {"kind", "Widget"},
                               {"metadata", {{"name", "w2"}}},
                               {"spec", {{"size", 0}}}});
  EXPECT_EQ(invalid.status, 422) << invalid.body;

  // Installing again replaces the definition and keeps the objects.
  platform::Status again = cluster().InstallCRDs({kWidgetsCrd});
  ASSERT_TRUE(again.ok()) << again.message();
  HttpResponse got = Call("GET", widgets + "/w1");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Parse(got)["spec"]["size"], 3);
}

TEST_F(TestClusterTest, InstallCrdsReportsBadInput) {
  platform::Status missing = cluster().InstallCRDs({"/nonexistent/crd.yaml"});
  EXPECT_THAT(missing.message(), testing::HasSubstr("/nonexistent/crd.yaml"));
  // The stream below is a temporary, closed at the end of its statement, so the text is on disk
  // before InstallCRDs reads it. The document is valid YAML with a name; only its kind is wrong.
  std::string not_crd = cluster().run_dir() + "/not-a-crd.yaml";
  { std::ofstream(not_crd) << "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\n"; }
  EXPECT_THAT(cluster().InstallCRDs({not_crd}).message(),
              testing::HasSubstr("not a named CustomResourceDefinition"));
}

TEST_F(TestClusterTest, RestrictedUserIsRefusedUntilGranted) {
  platform::Result<User> user = cluster().MintUser("restricted-user", {"harness-testers"});
  ASSERT_TRUE(user.ok()) << user.status().message();
  HttpClient as_user = cluster().ClientFor(*user);

  platform::Result<HttpResponse> refused = as_user.Do("GET", ConfigMaps());
  ASSERT_TRUE(refused.ok()) << refused.status().message();
  // A 403 means the caller was identified but not authorized; a failed authentication would give
  // 401.
  EXPECT_EQ(refused->status, 403) << refused->body;
  // Refused as itself, not as an anonymous caller.
  EXPECT_THAT(refused->body, testing::HasSubstr("User \\\"restricted-user\\\""));

  // A grant to the user's group opens exactly what it grants.
  ASSERT_EQ(
      Call("POST", "/apis/rbac.authorization.k8s.io/v1/namespaces/" + ns() + "/roles",
           {{"metadata", {{"name", "read-configmaps"}}},
            {"rules", {{{"apiGroups", {""}}, {"resources", {"configmaps"}}, {"verbs", {"list"}}}}}})
          .status,
      201);
  // The subject is the group, not the user, so the grant works only if the group in the
  // certificate reaches RBAC.
  ASSERT_EQ(Call("POST", "/apis/rbac.authorization.k8s.io/v1/namespaces/" + ns() + "/rolebindings",
                 {{"metadata", {{"name", "testers-read"}}},
                  {"roleRef",
                   {{"apiGroup", "rbac.authorization.k8s.io"},
                    {"kind", "Role"},
                    {"name", "read-configmaps"}}},
                  {"subjects",
                   {{{"apiGroup", "rbac.authorization.k8s.io"},
                     {"kind", "Group"},
                     {"name", "harness-testers"}}}}})
                .status,
            201);
  // RBAC takes effect once the server's informer sees the binding.
  long status = 0;
  platform::Status failed;
  platform::testing::Eventually(
      [&] {
        platform::Result<HttpResponse> r = as_user.Do("GET", ConfigMaps());
        // A transport error also ends the wait, so it is reported at once instead of after 10
        // seconds. On a timeout, status still holds the last answer, such as 403.
        if (!r.ok()) failed = r.status();
        status = r.ok() ? r->status : 0;
        return !r.ok() || status == 200;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(failed.ok()) << failed.message();
  EXPECT_EQ(status, 200);
  // A Role applies only within its own namespace, so the same request elsewhere stays refused.
  platform::Result<HttpResponse> other = as_user.Do("GET", "/api/v1/namespaces/default/configmaps");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->status, 403);
}

TEST_F(TestClusterTest, KubeconfigsNameTheServerAndUser) {
  // The quotes and the colon have meaning in YAML, so this name would break a kubeconfig pasted
  // together as text.
  platform::Result<User> user = cluster().MintUser("kube: \"odd\" name", {"g1", "g2"});
  ASSERT_TRUE(user.ok()) << user.status().message();
  for (const auto& [path, name] :
       {std::pair{cluster().admin_kubeconfig_path(), std::string("admin")},
        {user->kubeconfig_path, user->name}}) {
    YAML::Node config = YAML::LoadFile(path);
    EXPECT_EQ(config["clusters"][0]["cluster"]["server"].as<std::string>(), cluster().server_url());
    EXPECT_EQ(config["users"][0]["name"].as<std::string>(), name);
    EXPECT_EQ(config["contexts"][0]["context"]["user"].as<std::string>(), name);
    EXPECT_FALSE(config["users"][0]["user"]["client-key-data"].as<std::string>().empty());
  }
  // The server reads the identity from the certificate.
  platform::Result<HttpResponse> review = cluster().ClientFor(*user).Do(
      "POST", "/apis/authentication.k8s.io/v1/selfsubjectreviews",
      json{{"apiVersion", "authentication.k8s.io/v1"}, {"kind", "SelfSubjectReview"}}.dump());
  ASSERT_TRUE(review.ok()) << review.status().message();
  // A self subject review is sent as a create, hence 201, and the answer carries the caller's
  // identity in its status.
  ASSERT_EQ(review->status, 201) << review->body;
  json info = Parse(*review)["status"]["userInfo"];
  EXPECT_EQ(info["username"], user->name);
  EXPECT_THAT(info["groups"].get<std::vector<std::string>>(),
              testing::IsSupersetOf({"g1", "g2", "system:authenticated"}));
}

TEST_F(TestClusterTest, NamespacesAreUnique) {
  // Both calls use the same prefix, so only the part CreateNamespace adds can tell the names
  // apart.
  platform::Result<std::string> a = cluster().CreateNamespace("same-");
  platform::Result<std::string> b = cluster().CreateNamespace("same-");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_THAT(*a, testing::StartsWith("same-"));
}

}  // namespace
}  // namespace test::cluster
