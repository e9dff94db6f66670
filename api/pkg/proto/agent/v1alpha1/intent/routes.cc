#include "api/pkg/proto/agent/v1alpha1/intent/routes.h"

namespace api::pkg::proto::agent::v1alpha1::intent {

const platform::httprule::Pattern& PatchRoute() {
  static const auto kRoute = platform::httprule::MustCompile("/v1alpha1/intents/{full_name.name}");
  return kRoute;
}

}  // namespace api::pkg::proto::agent::v1alpha1::intent
