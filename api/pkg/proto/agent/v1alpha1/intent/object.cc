/*
 * Builds an Intent's identifier from organisation, type and name, in that order, as in
 * "rid:itnt:org-a:ManagedSecret:web".
 */
#include "api/pkg/proto/agent/v1alpha1/intent/object.h"

namespace api::pkg::proto::agent::v1alpha1::intent {

api_machinery::pkg::rid::RID IntentTraits::RID(const Intent& msg) {
  const auto& n = msg.full_name();
  return api_machinery::pkg::resource::MakeRID("itnt", {n.org_id(), n.intent_type(), n.name()});
}

}  // namespace api::pkg::proto::agent::v1alpha1::intent
