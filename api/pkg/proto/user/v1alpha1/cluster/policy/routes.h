#ifndef API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_POLICY_ROUTES_H_
#define API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_POLICY_ROUTES_H_

// The compiled HTTP routes of the cluster policy package's six bindings and
// the query filters of the three without a whole-message body. Nothing in
// the agent serves or routes these; they are built once by Init (init.h).

#include "platform/httprule/pattern.h"
#include "platform/httprule/query_filter.h"

namespace api::pkg::proto::user::v1alpha1::cluster::policy {

struct Routes {
  platform::httprule::Pattern pattern_policy_apply_helper_apply_0;
  platform::httprule::QueryFilter filter_policy_resource_service_get_0;
  platform::httprule::QueryFilter filter_policy_resource_service_list_0;
  platform::httprule::QueryFilter filter_policy_resource_service_delete_0;
  platform::httprule::Pattern pattern_policy_resource_service_get_0;
  platform::httprule::Pattern pattern_policy_resource_service_list_0;
  platform::httprule::Pattern pattern_policy_resource_service_create_0;
  platform::httprule::Pattern pattern_policy_resource_service_update_0;
  platform::httprule::Pattern pattern_policy_resource_service_delete_0;
};

// Compiles the patterns and builds the filters, in the order of the members
// above; later calls do nothing. A pattern that does not compile ends the
// process with "Pattern initialization failed: <error>".
void InitRoutes();

// The routes; InitRoutes must have run.
const Routes& GetRoutes();

}  // namespace api::pkg::proto::user::v1alpha1::cluster::policy

#endif  // API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_POLICY_ROUTES_H_
