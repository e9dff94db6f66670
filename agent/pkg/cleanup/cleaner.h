#ifndef AGENT_PKG_CLEANUP_CLEANER_H_
#define AGENT_PKG_CLEANUP_CLEANER_H_

// Deletes the objects of clean-up entries, sparing every object that the
// packaging suite's deployment tool manages.

#include <memory>
#include <vector>

#include "agent/pkg/cleanup/resources.h"
#include "platform/context/context.h"
#include "platform/kube/client.h"
#include "platform/log/kv.h"

namespace agent::pkg::cleanup {

class Cleaner {
 public:
  virtual ~Cleaner() = default;
  // Processes the entries in order; the first failing entry ends the run.
  virtual platform::Status Clean(const platform::Context& ctx) = 0;
};

std::unique_ptr<Cleaner> NewResourceCleaner(std::shared_ptr<platform::kube::Client> client,
                                            platform::log_::KVLogger log,
                                            std::vector<Resource> resources);

}  // namespace agent::pkg::cleanup

#endif  // AGENT_PKG_CLEANUP_CLEANER_H_
