#include "agent/cmd/agent/setup.h"

// Each sub-agent is wired here when its package lands; until then its step
// registers nothing and closes nothing, so start-up keeps its order.

namespace agent::cmd::agent {

platform::Status setupIntentAgent(const platform::Context&, SetupOptions&) { return {}; }

platform::Result<CloseFunc> setupSyncAgent(const platform::Context&, SetupOptions&) {
  return CloseFunc([] {});
}

platform::Result<CloseFunc> runHealthExtension(const platform::Context&, SetupOptions&) {
  return CloseFunc([] {});
}

platform::Result<CloseFunc> setupRunnables(const platform::Context&, SetupOptions&) {
  return CloseFunc([] {});
}

}  // namespace agent::cmd::agent
