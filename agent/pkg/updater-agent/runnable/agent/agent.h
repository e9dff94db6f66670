#ifndef AGENT_PKG_UPDATER_AGENT_RUNNABLE_AGENT_AGENT_H_
#define AGENT_PKG_UPDATER_AGENT_RUNNABLE_AGENT_AGENT_H_

// Keeps the Agent resource "cluster-agent" of the pod namespace: creates it,
// marks it managed with the capability annotations, writes the agent's part
// of its status, forwards each of its modifications to the control plane
// and starts the detach when its spec asks for it. Every write goes onto a
// freshly read copy and carries only this handler's fields, so the other
// writers' fields (and a detach set meanwhile) survive.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/event/stream/stream.h"
#include "agent/pkg/updater-agent/cloudprovider/vendor.h"
#include "agent/pkg/updater-agent/config/config.h"
#include "agent/pkg/updater-agent/runnable/runnable.h"
#include "extension-framework/pkg/clustermetadata/clustermetadata.h"
#include "platform/deployment/deployment.h"
#include "platform/kube/client.h"
#include "platform/kube/discovery.h"
#include "platform/manager/manager.h"

namespace agent::pkg::updater_agent::runnable::agent {

using platform::deployment::kAgentName;

using RecordEventFunc = std::function<platform::Status(
    const platform::Context& ctx, const std::string& type, const std::string& reason,
    const std::string& format, const std::vector<std::string>& args)>;
using MetadataFunc = std::function<extension_framework::pkg::clustermetadata::DiscoveryResult(
    const platform::Context&)>;

class AgentHandler : public runnable::Handler, public runnable::Starter {
 public:
  struct Fields {
    std::string ns;
    platform::CancelFunc cancel_detach_ctx;
    // Reads and writes on the API server.
    std::shared_ptr<platform::kube::Client> client;
    std::shared_ptr<cloudprovider::Vendor> cloud_provider;
    std::string cluster_uid;
    std::shared_ptr<platform::kube::DiscoveryClient> discovery_client;
    std::shared_ptr<pkg::event::stream::Stream> stream;
    extension_framework::pkg::clustermetadata::ClusterMetadata cluster_metadata;
    std::map<std::string, std::string> cluster_capabilities;
    // The metadata discovery of every pass (with the default storage
    // classes).
    MetadataFunc discover_metadata;
    RecordEventFunc record_event;
  };
  explicit AgentHandler(Fields f) : f_(std::move(f)) {}

  // One pass.
  platform::Status Handle(const platform::Context& ctx) override;
  // Beside the runnable's loop: closes the stream once `ctx` (the
  // runnable's run) ends.
  platform::Status Start(const platform::Context& ctx) override;
  // The watcher's callback: forwards MODIFIED events; asks for a pass when
  // the detach is asked for and not yet recorded, then stops the watcher.
  bool HandleWatchEvent(const platform::Context& ctx, const platform::kube::WatchEvent& event,
                        const std::function<void()>& stop);
  bool has_detached() const { return has_detached_; }
  void BindRecordEvent(RecordEventFunc f) { f_.record_event = std::move(f); }

  static constexpr std::chrono::seconds kPassTimeout{90};
  static constexpr int kConflictTries = 5;
  static constexpr int64_t kNodePageSize = 300;

 private:
  platform::Result<platform::kube::Unstructured> EnsureAgentCRExists(const platform::Context& ctx);
  // Reads the Agent afresh and applies `apply` onto it, again after a
  // conflict; `status` writes the status subresource.
  platform::Result<platform::kube::Unstructured> RetryOnConflict(
      const platform::Context& ctx, bool status,
      const std::function<void(platform::kube::Unstructured&)>& apply);
  platform::Status WithNodeAndHardwareDetails(const platform::Context& ctx, nlohmann::json& md);
  // Sends `agent` to ingest as MODIFIED, bounded by `ctx`.
  platform::Status SendEvent(const platform::Context& ctx,
                             const platform::kube::Unstructured& agent);
  void event(const platform::Context& ctx, const std::string& reason, const std::string& format,
             const platform::Status& err);

  Fields f_;
  std::atomic<bool> has_detached_{false};
};

// The Kubernetes provider table: the exact names give 1 to 5, others 0.
int GetK8sProviderType(const std::string& provider_name);

// On a "vorthal" cluster, whether its proxy settings (secret, then cluster
// configuration) name an HTTP proxy; other clusters: no capabilities.
platform::Result<std::map<std::string, std::string>> DiscoverClusterCapabilities(
    const platform::Context& ctx, platform::kube::Client& client,
    const extension_framework::pkg::clustermetadata::ClusterMetadata& metadata);

// The runnable "agent-handler": at start, every 90 to 117 seconds and when
// the Agent asks for the detach; it keeps running after the detach.
platform::Result<std::shared_ptr<runnable::Runnable>> NewHandler(
    const platform::Context& ctx, platform::manager::Manager& mgr,
    platform::CancelFunc cancel_detach, const config::CloudProviderConfig& cloud_provider,
    const std::string& cluster_uid, std::shared_ptr<pkg::event::stream::Stream> stream,
    platform::log_::Logger log, const std::vector<runnable::Option>& extra = {});

}  // namespace agent::pkg::updater_agent::runnable::agent

#endif  // AGENT_PKG_UPDATER_AGENT_RUNNABLE_AGENT_AGENT_H_
