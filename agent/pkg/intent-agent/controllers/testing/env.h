#ifndef AGENT_PKG_INTENT_AGENT_CONTROLLERS_TESTING_ENV_H_
#define AGENT_PKG_INTENT_AGENT_CONTROLLERS_TESTING_ENV_H_

// What the intent controller tests run on: the test cluster, a local
// control plane, and a controller manager whose cache serves intents from
// that control plane, as start-up builds it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/pkg/intent-agent/cache/intent_reader.h"
#include "agent/pkg/intent-agent/client/intent_client.h"
#include "agent/pkg/intent-agent/controllers/testing/lagging_cache.h"
#include "platform/context/testing/eventually.h"
#include "platform/kube/client.h"
#include "platform/kube/gvk.h"
#include "platform/log/testing/kv_capture.h"
#include "platform/manager/manager.h"
#include "test/controlplane/certs.h"
#include "test/controlplane/server.h"

namespace agent::pkg::intent_agent::controllers::testing {

namespace intentpb = ::qalm::agent::v1alpha1::intent;

// The resources the intent tests read back.
inline const platform::kube::GroupVersionResource kDetachConfigs{"intents.qalm.example",
                                                                 "v1alpha1", "detachconfigs"};
inline const platform::kube::GroupVersionResource kSecrets{"", "v1", "secrets"};

class IntentEnv {
 public:
  IntentEnv() = default;
  IntentEnv(const IntentEnv&) = delete;
  IntentEnv& operator=(const IntentEnv&) = delete;
  // Stops the manager.
  ~IntentEnv();

  // Starts the control plane and builds the manager with the cluster's
  // admin credentials (nothing runs yet). `qps` is the client-side rate
  // limit (0: the client's default; negative: none). `lagging`: the
  // manager's cache is a LaggingCache (see lagging()).
  platform::Status Init(const std::string& kubeconfig_path, double qps = 0, bool lagging = false);
  // Runs the manager until Stop.
  void Start();
  void Stop();

  platform::manager::Manager& manager() { return *manager_; }
  test::controlplane::ControlPlaneServer& server() { return *server_; }
  std::shared_ptr<client::IntentClient> intent_client() { return intent_client_; }
  // The intents the manager's cache serves, as the reconcilers read them.
  std::shared_ptr<cache::IntentReader> intents() { return intents_; }
  // A direct API client with admin rights.
  std::shared_ptr<platform::kube::Client> api() { return api_; }
  // The manager's cache when Init was asked for a lagging one, else null.
  LaggingCache* lagging() { return lagging_.get(); }
  const platform::log_::testing::KVCapture& logs() const { return logs_; }
  // The intent informer's records.
  const platform::log_::testing::KVCapture& informer_logs() const { return informer_logs_; }

  // The manager's error once Stop returned.
  const platform::Status& run_result() const { return run_result_; }

 private:
  std::optional<test::controlplane::TestPki> pki_;
  std::unique_ptr<test::controlplane::ControlPlaneServer> server_;
  std::shared_ptr<client::IntentClient> intent_client_;
  std::shared_ptr<cache::IntentReader> intents_;
  std::shared_ptr<platform::kube::Client> api_;
  platform::log_::testing::KVCapture logs_;
  platform::log_::testing::KVCapture informer_logs_;
  std::shared_ptr<LaggingCache> lagging_;
  std::unique_ptr<platform::manager::Manager> manager_;
  platform::CancelFunc cancel_;
  std::thread runner_;
  platform::Status run_result_;
};

// An intent of `type` whose body is `body`.
intentpb::Intent MakeIntent(const std::string& id, const std::string& type,
                            const std::string& body);

// How many intents of `server` whose name starts with `prefix` are APPLIED.
int CountApplied(const test::controlplane::ControlPlaneServer& server, const std::string& prefix);

// Polls `f` until it holds or `limit` passes; the limit leaves room for a
// loaded test cluster.
inline bool Eventually(const std::function<bool()>& f,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return platform::testing::Eventually(f, limit);
}

}  // namespace agent::pkg::intent_agent::controllers::testing

#endif  // AGENT_PKG_INTENT_AGENT_CONTROLLERS_TESTING_ENV_H_
