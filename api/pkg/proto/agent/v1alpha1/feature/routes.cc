/*
 * Compiles the feature routes once and hands out references to the stored patterns; Init must run
 * before either getter.
 */
#include "api/pkg/proto/agent/v1alpha1/feature/routes.h"

#include "platform/httprule/package_routes.h"

namespace api::pkg::proto::agent::v1alpha1::feature {
namespace {

struct Routes {
  platform::httprule::Pattern get;
  platform::httprule::Pattern list;
};

// Both getters read this one holder, and reading it before Init ends the process.
platform::httprule::PackageRoutes<Routes> routes;

}  // namespace

void Init() {
  routes.Init([] {
    return Routes{platform::httprule::MustCompile("/v1alpha1/features/{full_name.name}"),
                  platform::httprule::MustCompile("/v1alpha1/features")};
  });
}

const platform::httprule::Pattern& GetRoute() { return routes.Get().get; }
const platform::httprule::Pattern& ListRoute() { return routes.Get().list; }

}  // namespace api::pkg::proto::agent::v1alpha1::feature
