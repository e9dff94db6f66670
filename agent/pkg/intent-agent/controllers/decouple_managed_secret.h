#ifndef AGENT_PKG_INTENT_AGENT_CONTROLLERS_DECOUPLE_MANAGED_SECRET_H_
#define AGENT_PKG_INTENT_AGENT_CONTROLLERS_DECOUPLE_MANAGED_SECRET_H_

// The detach's clean-up of managed Secrets: they stay, without the agent's
// markers.

#include "agent/pkg/intent-agent/controllers/detachconfig_controller.h"

namespace agent::pkg::intent_agent::controllers {

// Lists the Secrets of every namespace that carry the managed crd-type
// label, straight from the API server (never the cache, which may lag the
// last write), and removes that label and the IntentID and cluster-uid
// annotations from each, in list order, through the reconciler's client.
// The first failed update ends the step; the DetachConfig is not read.
platform::Status DecoupleManagedSecret(const platform::Context& ctx, DetachConfigReconciler& r,
                                       const intents::pkg::apis::intents::v1alpha1::DetachConfig&);

}  // namespace agent::pkg::intent_agent::controllers

#endif  // AGENT_PKG_INTENT_AGENT_CONTROLLERS_DECOUPLE_MANAGED_SECRET_H_
