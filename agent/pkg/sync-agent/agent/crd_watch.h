#ifndef AGENT_PKG_SYNC_AGENT_AGENT_CRD_WATCH_H_
#define AGENT_PKG_SYNC_AGENT_AGENT_CRD_WATCH_H_

// The sync agent's watch of the cluster's CRDs, on the observers' reflector
// with their options: it tells the agent of each CRD that comes or goes, so
// that a kind the sync lists name is observed once it is served.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/pkg/sync-agent/observer/reflector.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/kube/list_watch.h"
#include "platform/kube/unstructured.h"
#include "platform/log/logger.h"

namespace agent::pkg::sync_agent::agent {

// The CRDs' resource, and the kind its watch delivers.
const platform::kube::GroupVersionResource& CRDResource();
const platform::kube::GroupVersionKind& CRDKind();

// What the agent reads of a CRD: a listing holds this of each CRD rather
// than the object (schemas make a CRD some kilobytes).
struct CRDSummary {
  // One spec.versions entry ("" and not served for one that is no object).
  struct Version {
    std::string name;
    bool served = false;
  };
  std::string name;
  std::string group;
  std::string plural;
  // spec.versions in order; empty when it is missing or no array.
  std::vector<Version> versions;

  // Of `crd`.
  static CRDSummary Of(const platform::kube::Unstructured& crd);
  // The CRD's fields above as an object ("spec": group, names.plural,
  // versions with name and served), for what reads a CRD's JSON.
  platform::kube::Json ToJSON() const;
};

class CRDWatch : private platform::kube::ListWatchStore {
 public:
  // Told of a CRD added (false) or deleted (true). Each CRD a complete
  // listing holds comes as added once the listing is complete, each one
  // watched as added or deleted as such; a modified CRD changes nothing the
  // agent keeps and is not told.
  using OnChange = std::function<void(const CRDSummary& crd, bool deleted)>;

  // Lists and watches the CRDs through `dynamic`.
  CRDWatch(std::shared_ptr<platform::kube::Client> dynamic, platform::log_::Logger log,
           observer::ReflectorOptions opts, OnChange on_change);
  // Over a source of its own (tests).
  CRDWatch(platform::kube::ListWatchSource source, platform::log_::Logger log,
           observer::ReflectorOptions opts, OnChange on_change);

  // Lists and watches until `ctx` ends; `on_change` runs on this thread.
  void Run(const platform::Context& ctx) { reflector_.Run(ctx); }

 private:
  void ListStarted() override { listed_.clear(); }
  platform::Status ListItem(platform::kube::Unstructured& item) override;
  void ListCompleted() override;
  bool Watched(platform::kube::WatchEvent& e) override;

  OnChange on_change_;
  // The listing in progress.
  std::vector<CRDSummary> listed_;
  // Last: its loop calls the members above.
  observer::Reflector reflector_;
};

}  // namespace agent::pkg::sync_agent::agent

#endif  // AGENT_PKG_SYNC_AGENT_AGENT_CRD_WATCH_H_
