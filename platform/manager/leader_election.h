#ifndef PLATFORM_MANAGER_LEADER_ELECTION_H_
#define PLATFORM_MANAGER_LEADER_ELECTION_H_

// Leader election on a coordination.k8s.io/v1 Lease: one holder at a time,
// taken over only once the holder has not renewed for the lease duration.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/kube/client.h"
#include "platform/log/kv.h"

namespace platform::manager {

struct LeaderElectionConfig {
  // The Lease's name and namespace.
  std::string name;
  std::string namespace_;
  // This replica's holder identity.
  std::string identity;
  std::chrono::milliseconds lease_duration{std::chrono::seconds(15)};
  std::chrono::milliseconds renew_deadline{std::chrono::seconds(10)};
  std::chrono::milliseconds retry_period{std::chrono::seconds(2)};
};

// "leader election lost".
Status LeaderElectionLost();

class LeaderElector {
 public:
  LeaderElector(std::shared_ptr<kube::Client> client, LeaderElectionConfig config,
                log_::KVLogger log);

  // Tries every retry period until this replica holds the lease (OK) or `ctx`
  // ends (its error).
  Status Acquire(const Context& ctx);
  // Renews every retry period until `ctx` ends (OK) or no renewal succeeded
  // within the renew deadline (LeaderElectionLost).
  Status Renew(const Context& ctx);

 private:
  // True when this replica holds the lease after the call.
  bool TryAcquireOrRenew(const Context& ctx);

  std::shared_ptr<kube::Client> client_;
  LeaderElectionConfig config_;
  log_::KVLogger log_;
  // The Lease as this replica's last write of it left it, while it holds it.
  std::optional<kube::Unstructured> written_;
  std::string observed_record_;
  std::chrono::steady_clock::time_point observed_time_{};
};

// A holder identity unique to this process: host name, "_" and a random
// suffix.
std::string DefaultLeaderIdentity();

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_LEADER_ELECTION_H_
