#ifndef AGENT_PKG_INTENT_AGENT_CACHE_INTENT_READER_H_
#define AGENT_PKG_INTENT_AGENT_CACHE_INTENT_READER_H_

// What the intent agent's reconcilers read of intents: one intent by its ID,
// straight from the control-plane informer cache. Cluster objects they read
// through the manager's client.

#include <memory>
#include <string>

#include "agent/pkg/intent-agent/adapter/intent.h"
#include "informer/pkg/cache/informer_cache.h"
#include "platform/context/context.h"
#include "platform/status/status.h"

namespace agent::pkg::intent_agent::cache {

class IntentReader {
 public:
  virtual ~IntentReader() = default;
  // Copies the intent whose ID is `id` into `out`. A missing intent is an
  // API NotFound error; once the cache runs, the read waits for the first
  // listing of the intents and fails when `ctx` ends first.
  virtual platform::Status Get(const platform::Context& ctx, const std::string& id,
                               adapter::Intent* out) = 0;
};

// The intents of `intents`, the control-plane informer cache that serves
// the Intent kind.
std::shared_ptr<IntentReader> NewIntentReader(
    std::shared_ptr<informer::pkg::cache::InformerCache> intents);

}  // namespace agent::pkg::intent_agent::cache

#endif  // AGENT_PKG_INTENT_AGENT_CACHE_INTENT_READER_H_
