#include "api/pkg/proto/user/v1alpha1/cluster/namespace/routes.h"

#include "platform/httprule/package_routes.h"

namespace api::pkg::proto::user::v1alpha1::cluster::namespace_ {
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
  // "/v1alpha1/clusters/{<cluster>}/<collection>".
  const std::vector<int> collection = {2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3};
  // "/v1alpha1/clusters/{<cluster>}/<collection>/{<name>}".
  const std::vector<int> item = {2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 1, 0, 4, 1, 5, 4};
  Routes r;
  r.pattern_namespace_apply_helper_apply_0 = MustCompile(RouteDef(
      collection, {"v1alpha1", "clusters", "namespace.full_name.cluster_name", "namespaces"},
      "apply"));
  r.pattern_namespace_iam_policy_test_permissions_0 =
      MustCompile(RouteDef({2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 1, 0, 4, 1, 5, 4, 2, 5},
                           {"v1alpha1", "clusters", "full_name.cluster_name", "namespaces:iam",
                            "full_name.name", "testPermissions"}));
  r.filter_namespace_resource_service_get_0 = FullNameFilter();
  r.filter_namespace_resource_service_list_0 =
      QueryFilter({{"search_scope", 0}, {"cluster_name", 1}}, {1, 1, 1, 0}, {0, 1, 2, 3});
  r.filter_namespace_resource_service_delete_0 = FullNameFilter();
  r.pattern_namespace_resource_service_get_0 = MustCompile(RouteDef(
      item, {"v1alpha1", "clusters", "full_name.cluster_name", "namespaces", "full_name.name"}));
  r.pattern_namespace_resource_service_list_0 = MustCompile(
      RouteDef(collection, {"v1alpha1", "clusters", "search_scope.cluster_name", "namespaces"}));
  r.pattern_namespace_resource_service_create_0 = MustCompile(RouteDef(
      collection, {"v1alpha1", "clusters", "namespace.full_name.cluster_name", "namespaces"}));
  r.pattern_namespace_resource_service_update_0 =
      MustCompile(RouteDef(item, {"v1alpha1", "clusters", "namespace.full_name.cluster_name",
                                  "namespaces", "namespace.full_name.name"}));
  r.pattern_namespace_resource_service_delete_0 = MustCompile(RouteDef(
      item, {"v1alpha1", "clusters", "full_name.cluster_name", "namespaces", "full_name.name"}));
  return r;
}

}  // namespace

void InitRoutes() { routes.Init(Build); }

const Routes& GetRoutes() { return routes.Get(); }

}  // namespace api::pkg::proto::user::v1alpha1::cluster::namespace_
