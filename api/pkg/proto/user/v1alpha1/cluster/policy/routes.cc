/*
 * Builds one table of compiled path patterns and query filters and shares it with callers.
 * InitRoutes passes Build to the holder, which keeps the result, and GetRoutes returns a reference
 * to that kept table rather than a copy.
 */
#include "api/pkg/proto/user/v1alpha1/cluster/policy/routes.h"

#include "platform/httprule/package_routes.h"

namespace api::pkg::proto::user::v1alpha1::cluster::policy {
namespace {

platform::httprule::PackageRoutes<Routes> routes;

Routes Build() {
  using platform::httprule::MustCompile;
  using platform::httprule::QueryFilter;
  // Get and Delete take both of these fields from the path, so one filter serves both.
  const auto full_name = QueryFilter::Holding({"full_name.cluster_name", "full_name.name"});
  Routes r;
  // A failed compile ends the process, so the order of these statements decides which bad pattern
  // is reported.
  r.pattern_policy_apply_helper_apply_0 =
      MustCompile("/v1alpha1/clusters/{policy.full_name.cluster_name}/policies:apply");
  r.filter_policy_resource_service_get_0 = full_name;
  // Holds the cluster name alone; the scope's namespace and name are not in the path and stay
  // usable in the query.
  r.filter_policy_resource_service_list_0 = QueryFilter::Holding({"search_scope.cluster_name"});
  r.filter_policy_resource_service_delete_0 = full_name;
  r.pattern_policy_resource_service_get_0 =
      MustCompile("/v1alpha1/clusters/{full_name.cluster_name}/policies/{full_name.name}");
  r.pattern_policy_resource_service_list_0 =
      MustCompile("/v1alpha1/clusters/{search_scope.cluster_name}/policies");
  r.pattern_policy_resource_service_create_0 =
      MustCompile("/v1alpha1/clusters/{policy.full_name.cluster_name}/policies");
  r.pattern_policy_resource_service_update_0 = MustCompile(
      "/v1alpha1/clusters/{policy.full_name.cluster_name}/policies/{policy.full_name.name}");
  r.pattern_policy_resource_service_delete_0 =
      MustCompile("/v1alpha1/clusters/{full_name.cluster_name}/policies/{full_name.name}");
  return r;
}

}  // namespace

void InitRoutes() { routes.Init(Build); }

const Routes& GetRoutes() { return routes.Get(); }

}  // namespace api::pkg::proto::user::v1alpha1::cluster::policy
