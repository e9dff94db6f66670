/*
 * Compiles the single intent route once and hands out a reference to it; PatchRoute reads what
 * Init stored, and ends the process if Init has not run.
 */
#include "api/pkg/proto/agent/v1alpha1/intent/routes.h"

#include "platform/httprule/package_routes.h"

namespace api::pkg::proto::agent::v1alpha1::intent {
namespace {

platform::httprule::PackageRoutes<platform::httprule::Pattern> routes;

}  // namespace

void Init() {
  routes.Init([] { return platform::httprule::MustCompile("/v1alpha1/intents/{full_name.name}"); });
}

const platform::httprule::Pattern& PatchRoute() { return routes.Get(); }

}  // namespace api::pkg::proto::agent::v1alpha1::intent
