/*
 * Holds the compiled URL patterns and query filters of the namespace package's HTTP methods.
 * InitRoutes hands Build to a package-wide holder, and GetRoutes reads the finished table from it.
 */
#include "api/pkg/proto/user/v1alpha1/cluster/namespace/routes.h"

#include "platform/httprule/package_routes.h"

namespace api::pkg::proto::user::v1alpha1::cluster::namespace_ {
namespace {

platform::httprule::PackageRoutes<Routes> routes;

Routes Build() {
  using platform::httprule::MustCompile;
  using platform::httprule::QueryFilter;
  // Get and Delete take both names from the path, so the filter holds these two fields to keep
  // query parameters from setting them again.
  const auto full_name = QueryFilter::Holding({"full_name.cluster_name", "full_name.name"});
  Routes r;
  r.pattern_namespace_apply_helper_apply_0 =
      MustCompile("/v1alpha1/clusters/{namespace.full_name.cluster_name}/namespaces:apply");
  // The colon in namespaces:iam is not in the last segment, so it belongs to a literal segment,
  // whereas :apply above ends the path as a verb.
  r.pattern_namespace_iam_policy_test_permissions_0 = MustCompile(
      "/v1alpha1/clusters/{full_name.cluster_name}/namespaces:iam/{full_name.name}/"
      "testPermissions");
  r.filter_namespace_resource_service_get_0 = full_name;
  r.filter_namespace_resource_service_list_0 = QueryFilter::Holding({"search_scope.cluster_name"});
  r.filter_namespace_resource_service_delete_0 = full_name;
  r.pattern_namespace_resource_service_get_0 =
      MustCompile("/v1alpha1/clusters/{full_name.cluster_name}/namespaces/{full_name.name}");
  // List and Create share one URL shape and differ in HTTP method. The variable names differ
  // because each is a field path into its own request message.
  r.pattern_namespace_resource_service_list_0 =
      MustCompile("/v1alpha1/clusters/{search_scope.cluster_name}/namespaces");
  r.pattern_namespace_resource_service_create_0 =
      MustCompile("/v1alpha1/clusters/{namespace.full_name.cluster_name}/namespaces");
  r.pattern_namespace_resource_service_update_0 = MustCompile(
      "/v1alpha1/clusters/{namespace.full_name.cluster_name}/namespaces/"
      "{namespace.full_name.name}");
  r.pattern_namespace_resource_service_delete_0 =
      MustCompile("/v1alpha1/clusters/{full_name.cluster_name}/namespaces/{full_name.name}");
  return r;
}

}  // namespace

void InitRoutes() { routes.Init(Build); }

const Routes& GetRoutes() { return routes.Get(); }

}  // namespace api::pkg::proto::user::v1alpha1::cluster::namespace_
