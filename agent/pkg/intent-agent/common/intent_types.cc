/*
 * Decides by type which controller gets an intent, and builds controllers that watch only their
 * share. ControllerOf and IntentsOf read the same kind of route table, so the name looked up and
 * the filter agree as long as a type has one row. NewIntentController creates the controller first
 * and then attaches its watch, filtered by IntentsOf under the default routes.
 */
#include "agent/pkg/intent-agent/common/intent_types.h"

#include <algorithm>
#include <utility>

#include "agent/pkg/intent-agent/adapter/intent.h"
#include "platform/manager/handler.h"
#include "platform/manager/source.h"

namespace agent::pkg::intent_agent::common {

std::string_view ControllerOf(std::string_view type, std::span<const IntentRoute> routes) {
  for (const IntentRoute& r : routes) {
    // The first matching row wins.
    if (r.type == type) return r.controller;
  }
  return kIntentControllerName;
}

platform::manager::Predicate IntentPredicate(std::vector<std::string> types, bool allow) {
  return platform::manager::NewPredicateFuncs(
      [types = std::move(types), allow](const platform::kube::Object& obj) {
        const auto* intent = dynamic_cast<const adapter::Intent*>(&obj);
        // Returned whatever `allow` says, or a filter that passes unlisted types would let other
        // objects through.
        if (intent == nullptr) return false;
        // The conditional yields a temporary string, which the const reference keeps alive. An
        // intent without a message is matched as the empty type.
        const std::string& type =
            intent->message() ? intent->message()->full_name().intent_type() : std::string();
        bool listed = std::find(types.begin(), types.end(), type) != types.end();
        return listed ? allow : !allow;
      });
}

platform::manager::Predicate IntentsOf(std::string_view controller,
                                       std::span<const IntentRoute> routes) {
  const bool generic = controller == kIntentControllerName;
  std::vector<std::string> types;
  for (const IntentRoute& r : routes) {
    // The managed secret controller collects only "ManagedSecret", as a list to allow; the intent
    // controller collects every row, as a list to refuse. An unknown name ends with an empty list
    // to allow, which passes nothing.
    if (generic || r.controller == controller) types.emplace_back(r.type);
  }
  // The intent controller takes what is not routed elsewhere; a routed one
  // only what is routed to it.
  return IntentPredicate(std::move(types), !generic);
}

platform::Result<std::shared_ptr<platform::manager::Controller>> NewIntentController(
    platform::manager::Manager& mgr, std::string_view name,
    std::shared_ptr<platform::manager::Reconciler> reconciler,
    platform::manager::ControllerOptions opts) {
  auto c = mgr.NewController(std::string(name), std::move(reconciler), std::move(opts));
  if (!c.ok()) return platform::Status::Wrap("creating controller: ", c.status());
  if (platform::Status s = (*c)->Watch(
          platform::manager::Kind(mgr.GetCache(), adapter::kIntentGvk,
                                  platform::manager::EnqueueRequestForObject(), {IntentsOf(name)}));
      !s.ok()) {
    return platform::Status::Wrap("establishing upstream intents watcher: ", s);
  }
  return *c;
}

}  // namespace agent::pkg::intent_agent::common
