#ifndef TEST_E2E_MANIFESTS_H_
#define TEST_E2E_MANIFESTS_H_

// The deployment manifests of deploy/ applied to the test cluster, and the
// agent's own identity taken from them: a token of its service account.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/status/status.h"
#include "test/cluster/cluster.h"

namespace test::e2e {

// The agent's service account as deploy/ names it (in
// platform::deployment::kAgentNamespace).
inline constexpr char kServiceAccount[] = "corvane-agent";

// Every document of the manifest files in `dir` (.yaml, .yml, .json; not
// its subdirectories), in the order `kubectl apply -f dir` applies them: by
// file name, then by position in the file.
platform::Result<std::vector<nlohmann::json>> LoadManifests(const std::string& dir);

// Server-side applies each document as the cluster administrator, with
// `dry_run` only validated and admitted, never stored. Fails on the first
// document the API server refuses, naming it.
platform::Status ApplyManifests(test::cluster::TestCluster& cluster,
                                const std::vector<nlohmann::json>& docs, bool dry_run);

// A token of the service account `ns`/`name` from the API server's token
// request, valid for `seconds`.
platform::Result<std::string> RequestToken(test::cluster::TestCluster& cluster,
                                           const std::string& ns, const std::string& name,
                                           int seconds = 3600);

// Writes a kubeconfig at `path` that reaches the test cluster with `token`.
platform::Status WriteTokenKubeconfig(test::cluster::TestCluster& cluster, const std::string& path,
                                      const std::string& token);

}  // namespace test::e2e

#endif  // TEST_E2E_MANIFESTS_H_
