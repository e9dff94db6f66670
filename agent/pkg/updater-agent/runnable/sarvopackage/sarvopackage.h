#ifndef AGENT_PKG_UPDATER_AGENT_RUNNABLE_SARVOPACKAGE_SARVOPACKAGE_H_
#define AGENT_PKG_UPDATER_AGENT_RUNNABLE_SARVOPACKAGE_SARVOPACKAGE_H_

// Copies the backup tool's Package definitions from the distribution's
// namespace into the product's and keeps each copy's spec equal to its
// source's, except for blocked versions. Copies are never deleted.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/pkg/updater-agent/runnable/runnable.h"
#include "platform/deployment/deployment.h"
#include "platform/kube/client.h"
#include "platform/manager/manager.h"

namespace agent::pkg::updater_agent::runnable::sarvopackage {

inline constexpr char kSourceNamespace[] = "corvane-system-grv";
inline constexpr const char* kTargetNamespace = platform::deployment::kAgentNamespace;
// The optional config map of extra blocked versions, in the target
// namespace, and its key (a YAML list of versions).
inline constexpr char kConfigMapName[] = "sarvo-package-sync-config";
inline constexpr char kBlockedVersionsKey[] = "blockedVersions";

// The packaging suite's Package kind and resource.
const platform::kube::GroupVersionKind& PackageGVK();
const platform::kube::GroupVersionResource& PackageGVR();
// "spec.refName=<backup-tool package name>".
std::string PackageFieldSelector();

class SarvoPackageSyncHandler : public runnable::Handler {
 public:
  // `client` talks to the API server directly.
  SarvoPackageSyncHandler(std::shared_ptr<platform::kube::Client> client,
                          std::shared_ptr<runnable::EventRecorder> recorder,
                          std::string source_namespace = kSourceNamespace,
                          std::string target_namespace = kTargetNamespace);

  // One pass: blocked versions, then every backup-tool Package.
  platform::Status Handle(const platform::Context& ctx) override;

  static constexpr std::chrono::seconds kPassTimeout{120};

 private:
  platform::Result<std::set<std::string>> LoadBlockedVersions(const platform::Context& ctx);
  platform::Status SyncPackages(const platform::Context& ctx, const std::set<std::string>& blocked);
  platform::Status SyncPackage(const platform::Context& ctx,
                               const platform::kube::Unstructured& pkg,
                               const std::set<std::string>& blocked);
  platform::Status CreatePackage(const platform::Context& ctx,
                                 const platform::kube::Unstructured& source);
  platform::Status UpdatePackage(const platform::Context& ctx,
                                 const platform::kube::Unstructured& source,
                                 platform::kube::Unstructured copy);

  std::shared_ptr<platform::kube::Client> client_;
  std::shared_ptr<runnable::EventRecorder> recorder_;
  const std::string source_namespace_;
  const std::string target_namespace_;
  const std::vector<std::string> default_blocked_versions_;
};

// The watch callback: a pass for every ADDED or MODIFIED Package.
bool HandleWatchEvent(const platform::Context& ctx, const platform::kube::WatchEvent& event,
                      const std::function<void()>& stop);

// The runnable "sarvo-package-sync-handler": at start, every 8 hours and on
// changes of the backup-tool Packages, until the detach context ends.
platform::Result<std::shared_ptr<runnable::Runnable>> NewHandler(
    platform::manager::Manager& mgr, platform::Context detach_ctx, platform::log_::Logger log,
    const std::vector<runnable::Option>& extra = {});

}  // namespace agent::pkg::updater_agent::runnable::sarvopackage

#endif  // AGENT_PKG_UPDATER_AGENT_RUNNABLE_SARVOPACKAGE_SARVOPACKAGE_H_
