/*
 * Builds an event filter that passes or drops intents by their type and drops every object that is
 * not an intent.
 */
#include "agent/pkg/intent-agent/common/predicate.h"

#include <algorithm>
#include <utility>

#include "agent/pkg/intent-agent/adapter/intent.h"

namespace agent::pkg::intent_agent::common {

platform::manager::Predicate IntentPredicate(std::vector<std::string> types, bool allow) {
  return platform::manager::NewPredicateFuncs(
      [types = std::move(types), allow](const platform::kube::Object& obj) {
        const auto* intent = dynamic_cast<const adapter::Intent*>(&obj);
        if (intent == nullptr) return false;
        // An intent without a message counts as the empty type: unless that is listed, it passes
        // when `allow` is false.
        const std::string& type =
            intent->message() ? intent->message()->full_name().intent_type() : std::string();
        bool listed = std::find(types.begin(), types.end(), type) != types.end();
        return listed ? allow : !allow;
      });
}

}  // namespace agent::pkg::intent_agent::common
