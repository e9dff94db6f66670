#ifndef API_PKG_PROTO_USER_V1ALPHA1_POLICY_TEMPLATE_VERSION_ROUTES_H_
#define API_PKG_PROTO_USER_V1ALPHA1_POLICY_TEMPLATE_VERSION_ROUTES_H_

// The compiled HTTP routes of the policy template version package's two
// bindings and their query filters. Nothing in the agent serves or routes
// these; they are built once by Init (init.h).

#include "platform/httprule/pattern.h"
#include "platform/httprule/query_filter.h"

namespace api::pkg::proto::user::v1alpha1::policy::template_::version {

struct Routes {
  platform::httprule::QueryFilter filter_version_resource_service_get_0;
  platform::httprule::QueryFilter filter_version_resource_service_list_0;
  platform::httprule::Pattern pattern_version_resource_service_get_0;
  platform::httprule::Pattern pattern_version_resource_service_list_0;
};

// Builds the filters and compiles the patterns, in the order of the members
// above; later calls do nothing. A pattern that does not compile ends the
// process with "Pattern initialization failed: <error>".
void InitRoutes();

// The routes; InitRoutes must have run.
const Routes& GetRoutes();

}  // namespace api::pkg::proto::user::v1alpha1::policy::template_::version

#endif  // API_PKG_PROTO_USER_V1ALPHA1_POLICY_TEMPLATE_VERSION_ROUTES_H_
