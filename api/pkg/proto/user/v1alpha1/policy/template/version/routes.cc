#include "api/pkg/proto/user/v1alpha1/policy/template/version/routes.h"

#include "platform/httprule/package_routes.h"

namespace api::pkg::proto::user::v1alpha1::policy::template_::version {
namespace {

using platform::httprule::MustCompile;
using platform::httprule::QueryFilter;
using platform::httprule::RouteDef;

platform::httprule::PackageRoutes<Routes> routes;

Routes Build() {
  Routes r;
  r.filter_version_resource_service_get_0 =
      QueryFilter({{"full_name", 0}, {"template_name", 1}, {"name", 2}}, {1, 1, 1, 2, 0, 0},
                  {0, 1, 2, 2, 3, 4});
  r.filter_version_resource_service_list_0 =
      QueryFilter({{"search_scope", 0}, {"template_name", 1}}, {1, 1, 1, 0}, {0, 1, 2, 3});
  r.pattern_version_resource_service_get_0 =
      MustCompile(RouteDef({2, 0, 2, 1, 2, 2, 1, 0, 4, 1, 5, 3, 2, 4, 1, 0, 4, 1, 5, 5},
                           {"v1alpha1", "policy", "templates", "full_name.template_name",
                            "versions", "full_name.name"}));
  r.pattern_version_resource_service_list_0 = MustCompile(
      RouteDef({2, 0, 2, 1, 2, 2, 1, 0, 4, 1, 5, 3, 2, 4},
               {"v1alpha1", "policy", "templates", "search_scope.template_name", "versions"}));
  return r;
}

}  // namespace

void InitRoutes() { routes.Init(Build); }

const Routes& GetRoutes() { return routes.Get(); }

}  // namespace api::pkg::proto::user::v1alpha1::policy::template_::version
