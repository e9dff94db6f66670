#include "api/pkg/proto/agent/v1alpha1/feature/routes.h"

namespace api::pkg::proto::agent::v1alpha1::feature {

const platform::httprule::Pattern& GetRoute() {
  static const auto kRoute = platform::httprule::MustCompile("/v1alpha1/features/{full_name.name}");
  return kRoute;
}

const platform::httprule::Pattern& ListRoute() {
  static const auto kRoute = platform::httprule::MustCompile("/v1alpha1/features");
  return kRoute;
}

}  // namespace api::pkg::proto::agent::v1alpha1::feature
