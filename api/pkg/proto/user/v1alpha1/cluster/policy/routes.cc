#include "api/pkg/proto/user/v1alpha1/cluster/policy/routes.h"

#include "platform/httprule/package_routes.h"

namespace api::pkg::proto::user::v1alpha1::cluster::policy {
namespace {

using platform::httprule::MustCompile;
using platform::httprule::QueryFilter;
using platform::httprule::RouteDef;

platform::httprule::PackageRoutes<Routes> routes;

// Holds "full_name.cluster_name" and "full_name.name".
QueryFilter FullNameFilter() {
  return QueryFilter({{"full_name", 0}, {"cluster_name", 1}, {"name", 2}}, {1, 1, 1, 2, 0, 0},
                     {0, 1, 2, 2, 3, 4});
}

Routes Build() {
  // "/v1alpha1/clusters/{<cluster>}/policies".
  const std::vector<int> collection = {2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3};
  // "/v1alpha1/clusters/{<cluster>}/policies/{<name>}".
  const std::vector<int> item = {2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 1, 0, 4, 1, 5, 4};
  Routes r;
  r.pattern_policy_apply_helper_apply_0 = MustCompile(RouteDef(
      collection, {"v1alpha1", "clusters", "policy.full_name.cluster_name", "policies"}, "apply"));
  r.filter_policy_resource_service_get_0 = FullNameFilter();
  r.filter_policy_resource_service_list_0 =
      QueryFilter({{"search_scope", 0}, {"cluster_name", 1}}, {1, 1, 1, 0}, {0, 1, 2, 3});
  r.filter_policy_resource_service_delete_0 = FullNameFilter();
  r.pattern_policy_resource_service_get_0 = MustCompile(RouteDef(
      item, {"v1alpha1", "clusters", "full_name.cluster_name", "policies", "full_name.name"}));
  r.pattern_policy_resource_service_list_0 = MustCompile(
      RouteDef(collection, {"v1alpha1", "clusters", "search_scope.cluster_name", "policies"}));
  r.pattern_policy_resource_service_create_0 = MustCompile(
      RouteDef(collection, {"v1alpha1", "clusters", "policy.full_name.cluster_name", "policies"}));
  r.pattern_policy_resource_service_update_0 =
      MustCompile(RouteDef(item, {"v1alpha1", "clusters", "policy.full_name.cluster_name",
                                  "policies", "policy.full_name.name"}));
  r.pattern_policy_resource_service_delete_0 = MustCompile(RouteDef(
      item, {"v1alpha1", "clusters", "full_name.cluster_name", "policies", "full_name.name"}));
  return r;
}

}  // namespace

void InitRoutes() { routes.Init(Build); }

const Routes& GetRoutes() { return routes.Get(); }

}  // namespace api::pkg::proto::user::v1alpha1::cluster::policy
