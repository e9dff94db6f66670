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
  platform::httprule::Pattern pattern_ClusterApplyHelper_Apply_0;
  platform::httprule::QueryFilter filter_ClusterManifestHelper_GetManifest_0;
  platform::httprule::Pattern pattern_ClusterReattachHelper_Reattach_0;
  platform::httprule::Pattern pattern_ClusterManifestHelper_GetManifest_0;
  platform::httprule::Pattern pattern_ClusterIAMPolicy_TestPermissions_0;
  platform::httprule::QueryFilter filter_ClusterResourceService_Get_0;
  platform::httprule::QueryFilter filter_ClusterResourceService_List_0;
  platform::httprule::QueryFilter filter_ClusterResourceService_Delete_0;
  platform::httprule::Pattern pattern_ClusterResourceService_Get_0;
  platform::httprule::Pattern pattern_ClusterResourceService_List_0;
  platform::httprule::Pattern pattern_ClusterResourceService_Create_0;
  platform::httprule::Pattern pattern_ClusterResourceService_Update_0;
  platform::httprule::Pattern pattern_ClusterResourceService_Delete_0;
};

// Compiles the patterns and builds the filters, in the order of the members
// above; later calls do nothing. A pattern that does not compile ends the
// process with "Pattern initialization failed: <error>".
void InitRoutes();

// The routes; InitRoutes must have run.
const Routes& GetRoutes();

}  // namespace api::pkg::proto::user::v1alpha1::cluster

#endif  // API_PKG_PROTO_USER_V1ALPHA1_CLUSTER_ROUTES_H_
