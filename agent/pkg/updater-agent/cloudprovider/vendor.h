#ifndef AGENT_PKG_UPDATER_AGENT_CLOUDPROVIDER_VENDOR_H_
#define AGENT_PKG_UPDATER_AGENT_CLOUDPROVIDER_VENDOR_H_

// The infrastructure the cluster runs on, recognised from its first node's
// provider ID once at start-up.

#include <chrono>
#include <memory>
#include <string>

#include "agent/pkg/updater-agent/config/config.h"
#include "extensions/pkg/apis/clusters/v1alpha1/types.h"
#include "extensions/pkg/kubernetes/client/k8s_client.h"
#include "platform/kube/config.h"
#include "platform/log/kv.h"
#include "platform/status/status.h"

namespace agent::pkg::updater_agent::cloudprovider {

using extensions::pkg::apis::clusters::v1alpha1::CloudProviderClusterMetadata;

class Vendor {
 public:
  virtual ~Vendor() = default;
  // UNKNOWN (0) or OSTREL (5).
  virtual CloudProviderClusterMetadata ID() const = 0;
  // Always empty.
  virtual std::string Region() const = 0;
};

struct VendorOptions {
  // Bound of each node list, and of the client's discovery.
  std::chrono::seconds list_timeout{30};
};

// Lists the nodes once (twice on the virtualisation platform); a failed or
// empty list leaves the provider unknown. Fails only when no Kubernetes
// client can be made ("create kubernetes client: ...").
platform::Result<std::shared_ptr<Vendor>> NewVendor(const config::CloudProviderConfig& cfg,
                                                    const platform::kube::ClientConfig& rest_config,
                                                    platform::log_::KVLogger log,
                                                    VendorOptions opts = {});

// The same over an existing client (tests).
std::shared_ptr<Vendor> NewVendorWith(extensions::pkg::kubernetes::client::K8SClient& client,
                                      platform::log_::KVLogger log, VendorOptions opts = {});

}  // namespace agent::pkg::updater_agent::cloudprovider

#endif  // AGENT_PKG_UPDATER_AGENT_CLOUDPROVIDER_VENDOR_H_
