#ifndef AGENT_CMD_AGENT_INTERIM_H_
#define AGENT_CMD_AGENT_INTERIM_H_

// Pieces start-up needs whose own packages have not landed yet: the cluster
// reads behind the control-plane connection, the detach lock, the cluster
// UID lookup, the client context's control-plane side, the intent clients'
// dial and the manager set-up. Each keeps the name and the messages of the
// piece it stands in for, so that replacing it changes no behaviour seen
// from outside; delete an entry here when its package arrives.

#include <memory>
#include <mutex>
#include <string>

#include "agent/cmd/agent/config.h"
#include "extension-framework/pkg/pelagon/kubereader.h"
#include "extension-framework/pkg/pelagon/pelagon.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/log/kv.h"
#include "platform/manager/manager.h"
#include "platform/manager/watch_manager.h"
#include "platform/status/status.h"

namespace agent::cmd::agent {

// Secret and config-map reads over an API client.
class ClientKubeReader : public extension_framework::pkg::pelagon::KubeReader {
 public:
  explicit ClientKubeReader(std::shared_ptr<platform::kube::Client> client)
      : client_(std::move(client)) {}
  platform::Result<std::optional<extension_framework::pkg::pelagon::SecretData>> GetSecret(
      const platform::Context& ctx, const std::string& ns, const std::string& name) override;
  platform::Result<std::optional<extension_framework::pkg::pelagon::ConfigMapData>> GetConfigMap(
      const platform::Context& ctx, const std::string& ns, const std::string& name) override;

 private:
  std::shared_ptr<platform::kube::Client> client_;
};

// While set, the intent reconcilers give way. Set is final.
class DetachLock {
 public:
  void Set() {
    std::lock_guard<std::mutex> l(mu_);
    locked_ = true;
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> l(mu_);
    return locked_;
  }

 private:
  mutable std::mutex mu_;
  bool locked_ = false;
};

// The "resource_uid" of the config map "stack-config" in the pod namespace.
platform::Result<std::string> GetLatestClusterUID(const platform::Context& ctx,
                                                  platform::kube::Client& client);

// The control-plane context of the configuration: proxy settings read
// through `client`, then a context over them.
platform::Result<std::shared_ptr<extension_framework::pkg::pelagon::PelagonContext>>
BuildPelagonContext(const extension_framework::pkg::config::Config& config,
                    std::shared_ptr<platform::kube::Client> client,
                    const platform::log_::Logger& log);

// What the intent clients' set-up hands on: the cache constructor of the
// manager and the connection it dialled (kept for the process's life).
struct Clients {
  platform::manager::NewCacheFunc new_cache;
  std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> conn;
};

// Dials the control plane (blocking, bounded by the connect time-out).
platform::Result<Clients> ClientsWithAuth(const platform::Context& ctx,
                                          const extension_framework::pkg::config::Config& config,
                                          std::shared_ptr<platform::kube::Client> auth_client,
                                          const platform::log_::KVLogger& log);

struct ManagerSet {
  std::unique_ptr<platform::manager::Manager> manager;
  std::shared_ptr<platform::manager::WatchManager> watch_manager;
};

// The controller manager with the dynamic watch manager registered in it.
platform::Result<ManagerSet> SetupManager(const platform::kube::ClientConfig& config,
                                          platform::manager::ManagerOptions opts);

// A manager logger whose records go to `kv`.
platform::manager::Logger ManagerLogger(const platform::log_::KVLogger& kv);

}  // namespace agent::cmd::agent

#endif  // AGENT_CMD_AGENT_INTERIM_H_
