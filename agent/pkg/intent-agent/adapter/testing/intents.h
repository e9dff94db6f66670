#ifndef AGENT_PKG_INTENT_AGENT_ADAPTER_TESTING_INTENTS_H_
#define AGENT_PKG_INTENT_AGENT_ADAPTER_TESTING_INTENTS_H_

// Intents for tests that look only at an intent's type.

#include <memory>
#include <string>

#include "agent/pkg/intent-agent/adapter/intent.h"

namespace agent::pkg::intent_agent::adapter::testing {

// An intent of `type` named "id", with nothing else set.
inline std::shared_ptr<const Intent> IntentOfType(const std::string& type) {
  intentpb::Intent msg;
  msg.mutable_full_name()->set_intent_type(type);
  msg.mutable_full_name()->set_name("id");
  return std::make_shared<Intent>(msg);
}

}  // namespace agent::pkg::intent_agent::adapter::testing

#endif  // AGENT_PKG_INTENT_AGENT_ADAPTER_TESTING_INTENTS_H_
