#include "api/pkg/proto/user/v1alpha1/cluster/routes.h"

#include "platform/httprule/package_routes.h"

namespace api::pkg::proto::user::v1alpha1::cluster {
namespace {

using platform::httprule::MustCompile;
using platform::httprule::QueryFilter;
using platform::httprule::RouteDef;

platform::httprule::PackageRoutes<Routes> routes;

// Holds the one path "full_name.name".
QueryFilter FullNameFilter() {
  return QueryFilter({{"full_name", 0}, {"name", 1}}, {1, 1, 1, 0}, {0, 1, 2, 3});
}

Routes Build() {
  // (2,0) (2,1): "/v1alpha1/clusters".
  const std::vector<int> collection = {2, 0, 2, 1};
  // (2,0) (2,1) (1,0) (4,1) (5,2): "/v1alpha1/<literal>/{<field path>}".
  const std::vector<int> item = {2, 0, 2, 1, 1, 0, 4, 1, 5, 2};
  Routes r;
  r.pattern_cluster_apply_helper_apply_0 =
      MustCompile(RouteDef(collection, {"v1alpha1", "clusters"}, "apply"));
  r.filter_cluster_manifest_helper_get_manifest_0 = FullNameFilter();
  r.pattern_cluster_reattach_helper_reattach_0 =
      MustCompile(RouteDef(item, {"v1alpha1", "clusters:reattach", "full_name.name"}));
  r.pattern_cluster_manifest_helper_get_manifest_0 =
      MustCompile(RouteDef(item, {"v1alpha1", "clusters:manifest", "full_name.name"}));
  r.pattern_cluster_iam_policy_test_permissions_0 =
      MustCompile(RouteDef({2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3},
                           {"v1alpha1", "clusters:iam", "full_name.name", "testPermissions"}));
  r.filter_cluster_resource_service_get_0 = FullNameFilter();
  r.filter_cluster_resource_service_list_0 = QueryFilter();
  r.filter_cluster_resource_service_delete_0 = FullNameFilter();
  r.pattern_cluster_resource_service_get_0 =
      MustCompile(RouteDef(item, {"v1alpha1", "clusters", "full_name.name"}));
  r.pattern_cluster_resource_service_list_0 =
      MustCompile(RouteDef(collection, {"v1alpha1", "clusters"}));
  r.pattern_cluster_resource_service_create_0 =
      MustCompile(RouteDef(collection, {"v1alpha1", "clusters"}));
  r.pattern_cluster_resource_service_update_0 =
      MustCompile(RouteDef(item, {"v1alpha1", "clusters", "cluster.full_name.name"}));
  r.pattern_cluster_resource_service_delete_0 =
      MustCompile(RouteDef(item, {"v1alpha1", "clusters", "full_name.name"}));
  return r;
}

}  // namespace

void InitRoutes() { routes.Init(Build); }

const Routes& GetRoutes() { return routes.Get(); }

}  // namespace api::pkg::proto::user::v1alpha1::cluster
