#ifndef API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_ROUTES_H_
#define API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_ROUTES_H_

// The compiled HTTP routes of the cluster package's nine bindings and the
// query filters of the four bindings without a whole-message body. Nothing
// in the agent serves or routes these; they are built once by Init
// (init.h) and kept for other programs that link the package.

#include "platform/httprule/pattern.h"
#include "platform/httprule/query_filter.h"

namespace api::pkg::proto::user::v1alpha1::cluster {

struct Routes {
  platform::httprule::Pattern pattern_cluster_apply_helper_apply_0;
  platform::httprule::QueryFilter filter_cluster_manifest_helper_get_manifest_0;
  platform::httprule::Pattern pattern_cluster_reattach_helper_reattach_0;
  platform::httprule::Pattern pattern_cluster_manifest_helper_get_manifest_0;
  platform::httprule::Pattern pattern_cluster_iam_policy_test_permissions_0;
  platform::httprule::QueryFilter filter_cluster_resource_service_get_0;
  platform::httprule::QueryFilter filter_cluster_resource_service_list_0;
  platform::httprule::QueryFilter filter_cluster_resource_service_delete_0;
  platform::httprule::Pattern pattern_cluster_resource_service_get_0;
  platform::httprule::Pattern pattern_cluster_resource_service_list_0;
  platform::httprule::Pattern pattern_cluster_resource_service_create_0;
  platform::httprule::Pattern pattern_cluster_resource_service_update_0;
  platform::httprule::Pattern pattern_cluster_resource_service_delete_0;
};

// Compiles the patterns and builds the filters, in the order of the members
// above; later calls do nothing. A pattern that does not compile ends the
// process with "Pattern initialization failed: <error>".
void InitRoutes();

// The routes; InitRoutes must have run.
const Routes& GetRoutes();

}  // namespace api::pkg::proto::user::v1alpha1::cluster

#endif  // API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_ROUTES_H_
