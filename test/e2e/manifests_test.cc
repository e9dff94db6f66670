// deploy/ against a real API server: every document is accepted by a
// server-side dry run, and the rights it grants are what the agent's
// namespace-only work needs and no more.

#include "test/e2e/manifests.h"

#include <gtest/gtest.h>

#include <set>

#include "test/cluster/cluster.h"

namespace test::e2e {
namespace {

using nlohmann::json;

constexpr char kDeployDir[] = AGENT_SOURCE_DIR "/deploy";

TEST(DeployManifestsTest, ServerSideDryRunAcceptsEveryDocument) {
  auto cluster = test::cluster::TestCluster::Get();
  ASSERT_TRUE(cluster.ok()) << cluster.status().message();
  auto docs = LoadManifests(kDeployDir);
  ASSERT_TRUE(docs.ok()) << docs.status().message();
  std::set<std::string> kinds;
  for (const auto& d : *docs) kinds.insert(d.value("kind", ""));
  EXPECT_EQ(kinds, (std::set<std::string>{"Namespace", "ServiceAccount", "Role", "RoleBinding",
                                          "ClusterRole", "ClusterRoleBinding", "Deployment"}));
  ASSERT_EQ((*docs)[0].value("kind", ""), "Namespace");

  // A dry run of the Namespace does not make it exist for the documents
  // after it, so it alone is applied for real first.
  ASSERT_TRUE(ApplyManifests(**cluster, {(*docs)[0]}, /*dry_run=*/false).ok());
  auto applied = ApplyManifests(**cluster, *docs, /*dry_run=*/true);
  ASSERT_TRUE(applied.ok()) << applied.message();
  auto sa =
      (*cluster)->AdminClient().Do("GET", std::string("/api/v1/namespaces/") + kAgentNamespace +
                                              "/serviceaccounts/" + kServiceAccount);
  ASSERT_TRUE(sa.ok());
  EXPECT_EQ(sa->status, 404) << "a dry run stores nothing";
}

TEST(DeployManifestsTest, BadDocumentsAreRefusedByName) {
  auto cluster = test::cluster::TestCluster::Get();
  ASSERT_TRUE(cluster.ok()) << cluster.status().message();
  struct Case {
    const char* name;
    json doc;
    const char* message;
  };
  const Case cases[] = {
      {"unknown kind",
       json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "x"}}}},
       "no resource known for v1/ConfigMap"},
      {"namespaced kind without a namespace",
       json{{"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", {{"name", "x"}}}},
       "ServiceAccount x names no namespace"},
      {"refused by the server",
       json{{"apiVersion", "rbac.authorization.k8s.io/v1"},
            {"kind", "ClusterRole"},
            {"metadata", {{"name", "bad"}}},
            {"rules", json::array({{{"verbs", {"get"}}, {"apiGroups", {""}}}})}},
       "applying ClusterRole bad: 422"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ApplyManifests(**cluster, {c.doc}, /*dry_run=*/true);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.message), std::string::npos) << s.message();
  }
}

// The agent's namespace-only work (configuration, lease, events, clean-up)
// is granted by a Role in its namespace, not cluster-wide: the service
// account may not touch config maps or leases elsewhere, and it holds no
// wildcard verb or resource outside the intent groups.
TEST(DeployManifestsTest, NamespaceOnlyRightsStayInTheNamespace) {
  auto cluster = test::cluster::TestCluster::Get();
  ASSERT_TRUE(cluster.ok()) << cluster.status().message();
  auto docs = LoadManifests(kDeployDir);
  ASSERT_TRUE(docs.ok()) << docs.status().message();
  for (const auto& d : *docs) {
    if (d.value("kind", "") == "Deployment") continue;
    ASSERT_TRUE(ApplyManifests(**cluster, {d}, /*dry_run=*/false).ok()) << d.dump();
  }
  auto can = [&](const std::string& ns, const std::string& group, const std::string& resource,
                 const std::string& verb) {
    json review{
        {"apiVersion", "authorization.k8s.io/v1"},
        {"kind", "SubjectAccessReview"},
        {"spec",
         {{"user", std::string("system:serviceaccount:") + kAgentNamespace + ":" + kServiceAccount},
          {"groups", json::array({"system:serviceaccounts", "system:authenticated"})},
          {"resourceAttributes",
           {{"namespace", ns}, {"group", group}, {"resource", resource}, {"verb", verb}}}}}};
    auto resp = (*cluster)->AdminClient().Do(
        "POST", "/apis/authorization.k8s.io/v1/subjectaccessreviews", review.dump());
    EXPECT_TRUE(resp.ok());
    if (!resp.ok()) return false;
    json answer = json::parse(resp->body, nullptr, false);
    return answer.is_object() && answer["status"].value("allowed", false);
  };
  struct Case {
    std::string ns, group, resource, verb;
    bool allowed;
  };
  const Case cases[] = {
      {kAgentNamespace, "", "configmaps", "update", true},
      {"elsewhere", "", "configmaps", "update", false},
      {kAgentNamespace, "coordination.k8s.io", "leases", "update", true},
      {"elsewhere", "coordination.k8s.io", "leases", "create", false},
      {kAgentNamespace, "apps", "deployments", "delete", true},
      {"elsewhere", "apps", "deployments", "delete", false},
      {"elsewhere", "apps", "deployments", "watch", true},
      {"elsewhere", "", "secrets", "create", true},
      {"elsewhere", "", "serviceaccounts", "create", true},
      {"", "", "nodes", "delete", false},
      {"elsewhere", "", "pods", "create", false},
      {"", "rbac.authorization.k8s.io", "clusterroles", "create", false},
      {"elsewhere", "intents.qalm.example", "detachconfigs", "delete", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.group + "/" + c.resource + " in \"" + c.ns + "\"");
    EXPECT_EQ(can(c.ns, c.group, c.resource, c.verb), c.allowed);
  }
}

}  // namespace
}  // namespace test::e2e
