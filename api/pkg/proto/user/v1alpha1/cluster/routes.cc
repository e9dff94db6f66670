/*
 * Compiles the cluster package's URL path templates into patterns and pairs them with query
 * filters, held in one file-level table. InitRoutes hands Build to that table and GetRoutes reads
 * it back, so initialisation has to come first. A template that fails to compile stops Build at
 * that statement.
 */
#include "api/pkg/proto/user/v1alpha1/cluster/routes.h"

#include "platform/httprule/package_routes.h"

namespace api::pkg::proto::user::v1alpha1::cluster {
namespace {

platform::httprule::PackageRoutes<Routes> routes;

Routes Build() {
  using platform::httprule::MustCompile;
  const auto full_name = platform::httprule::QueryFilter::Holding({"full_name.name"});
  Routes r;
  r.pattern_cluster_apply_helper_apply_0 = MustCompile("/v1alpha1/clusters:apply");
  r.filter_cluster_manifest_helper_get_manifest_0 = full_name;
  r.pattern_cluster_reattach_helper_reattach_0 =
      MustCompile("/v1alpha1/clusters:reattach/{full_name.name}");
  r.pattern_cluster_manifest_helper_get_manifest_0 =
      MustCompile("/v1alpha1/clusters:manifest/{full_name.name}");
  r.pattern_cluster_iam_policy_test_permissions_0 =
      MustCompile("/v1alpha1/clusters:iam/{full_name.name}/testPermissions");
  r.filter_cluster_resource_service_get_0 = full_name;
  // List binds no path variable, so nothing is held back from its query parameters.
  r.filter_cluster_resource_service_list_0 = {};
  r.filter_cluster_resource_service_delete_0 = full_name;
  r.pattern_cluster_resource_service_get_0 = MustCompile("/v1alpha1/clusters/{full_name.name}");
  r.pattern_cluster_resource_service_list_0 = MustCompile("/v1alpha1/clusters");
  r.pattern_cluster_resource_service_create_0 = MustCompile("/v1alpha1/clusters");
  // UpdateClusterRequest nests the name inside its cluster field, hence the longer variable path
  // than in Get and Delete.
  r.pattern_cluster_resource_service_update_0 =
      MustCompile("/v1alpha1/clusters/{cluster.full_name.name}");
  r.pattern_cluster_resource_service_delete_0 = MustCompile("/v1alpha1/clusters/{full_name.name}");
  return r;
}

}  // namespace

void InitRoutes() { routes.Init(Build); }

const Routes& GetRoutes() { return routes.Get(); }

}  // namespace api::pkg::proto::user::v1alpha1::cluster
