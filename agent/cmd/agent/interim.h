#ifndef AGENT_CMD_AGENT_INTERIM_H_
#define AGENT_CMD_AGENT_INTERIM_H_

// Pieces start-up needs whose own packages have not landed yet: the detach
// lock and the cluster UID lookup. Each keeps the name and the messages of
// the piece it stands in for, so that replacing it changes no behaviour seen
// from outside; delete an entry here when its package arrives.

#include <memory>
#include <mutex>
#include <string>

#include "platform/context/context.h"
#include "platform/kube/client.h"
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
                                                  std::shared_ptr<platform::kube::Client> client);

}  // namespace agent::cmd::agent

#endif  // AGENT_CMD_AGENT_INTERIM_H_
