/*
 * Compiles the package's two HTTP patterns and the query filters that go with them. InitRoutes
 * hands Build to a shared holder, and GetRoutes reads the finished set back from it.
 */
#include "api/pkg/proto/user/v1alpha1/policy/template/version/routes.h"

#include "platform/httprule/package_routes.h"

namespace api::pkg::proto::user::v1alpha1::policy::template_::version {
namespace {

platform::httprule::PackageRoutes<Routes> routes;

Routes Build() {
  using platform::httprule::MustCompile;
  using platform::httprule::QueryFilter;
  Routes r;
  // Each filter lists exactly the fields in braces in its pattern below, so a change to a path
  // needs the same change here.
  r.filter_version_resource_service_get_0 =
      QueryFilter::Holding({"full_name.template_name", "full_name.name"});
  r.filter_version_resource_service_list_0 = QueryFilter::Holding({"search_scope.template_name"});
  r.pattern_version_resource_service_get_0 =
      MustCompile("/v1alpha1/policy/templates/{full_name.template_name}/versions/{full_name.name}");
  r.pattern_version_resource_service_list_0 =
      MustCompile("/v1alpha1/policy/templates/{search_scope.template_name}/versions");
  return r;
}

}  // namespace

void InitRoutes() { routes.Init(Build); }

const Routes& GetRoutes() { return routes.Get(); }

}  // namespace api::pkg::proto::user::v1alpha1::policy::template_::version
