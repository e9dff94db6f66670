#ifndef AGENT_CMD_AGENT_INTERIM_H_
#define AGENT_CMD_AGENT_INTERIM_H_

// Pieces start-up needs whose own packages have not landed yet: the detach
// lock, the cluster UID lookup, the access-token decorator of intent calls
// and the assembly of the intent clients. Each keeps the name and the
// messages of the piece it stands in for, so that replacing it changes no
// behaviour seen from outside; delete an entry here when its package
// arrives.

#include <memory>
#include <mutex>
#include <string>

#include "agent/pkg/intent-agent/client/intent_client.h"
#include "extension-framework/pkg/config/client_context.h"
#include "extension-framework/pkg/pelagon/pelagon.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/log/kv.h"
#include "platform/manager/manager.h"
#include "platform/status/status.h"

namespace agent::cmd::agent {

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

// What the intent clients' set-up hands on: the manager's cache function,
// the intent status writer and the connection they run over (kept for the
// process's life).
struct Clients {
  platform::manager::NewCacheFunc new_cache;
  std::shared_ptr<pkg::intent_agent::client::IntentStatusWriter> status_writer;
  std::shared_ptr<extension_framework::pkg::pelagon::GrpcClientConn> conn;
};

// Dials the control plane (blocking, bounded by the connect time-out) and
// builds the intent client over that connection, each call carrying the
// access token read through `auth_client` at that moment.
platform::Result<Clients> ClientsWithAuth(const platform::Context& ctx,
                                          const std::string& cluster_rid,
                                          extension_framework::pkg::config::ClientContext& cc,
                                          std::shared_ptr<platform::kube::Client> auth_client,
                                          const platform::manager::Logger& log);

// A manager logger whose records go to `kv`.
platform::manager::Logger ManagerLogger(const platform::log_::KVLogger& kv);

}  // namespace agent::cmd::agent

#endif  // AGENT_CMD_AGENT_INTERIM_H_
