#ifndef AGENT_PKG_UPDATER_AGENT_RUNNABLE_EXTENSION_EXTENSION_H_
#define AGENT_PKG_UPDATER_AGENT_RUNNABLE_EXTENSION_EXTENSION_H_

// Gives every Extension an owner: a cluster-scoped ExtensionResourceOwner
// labelled with the Extension's name and namespace, referenced from the
// Extension and from the ExtensionIntegration of the same name, which is
// created when missing. Passes are idempotent.

#include <memory>
#include <optional>
#include <vector>

#include "agent/pkg/updater-agent/runnable/runnable.h"
#include "platform/kube/client.h"
#include "platform/manager/manager.h"

namespace agent::pkg::updater_agent::runnable::extension {

class ExtensionHandler : public runnable::Handler {
 public:
  // `client` reads and writes on the API server.
  ExtensionHandler(std::shared_ptr<platform::kube::Client> client,
                   std::shared_ptr<runnable::EventRecorder> recorder);

  // One pass over all Extensions; the failures come back joined, one per
  // line.
  platform::Status Handle(const platform::Context& ctx) override;

  // The bound of one pass.
  static constexpr std::chrono::seconds kPassTimeout{60};

 private:
  platform::Status ProcessExtension(const platform::Context& ctx,
                                    platform::kube::Unstructured& ext);
  platform::Result<platform::kube::Unstructured> CreateExtensionResourceOwner(
      const platform::Context& ctx, const platform::kube::Unstructured& ext);
  platform::Status EnsureExtensionIntegration(const platform::Context& ctx,
                                              const platform::kube::Unstructured& ext,
                                              const platform::kube::OwnerReference& owner);

  std::shared_ptr<platform::kube::Client> client_;
  std::shared_ptr<runnable::EventRecorder> recorder_;
};

// The first owner reference of the owner kind, or none.
std::optional<platform::kube::OwnerReference> GetExtensionResourceOwnerRef(
    const platform::kube::Unstructured& obj);
// The owner and the integration made for `ext`.
platform::kube::Unstructured GetExtensionResourceOwnerManifest(
    const platform::kube::Unstructured& ext);
platform::kube::Unstructured GetExtensionIntegrationManifest(
    const platform::kube::Unstructured& ext);

// The runnable "extension-process-handler": at start and every 8 hours,
// with back-off from 2 seconds, until the detach context ends.
platform::Result<std::shared_ptr<runnable::Runnable>> NewHandler(
    platform::manager::Manager& mgr, platform::Context detach_ctx, platform::log_::Logger log,
    const std::vector<runnable::Option>& extra = {});

}  // namespace agent::pkg::updater_agent::runnable::extension

#endif  // AGENT_PKG_UPDATER_AGENT_RUNNABLE_EXTENSION_EXTENSION_H_
