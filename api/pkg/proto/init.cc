/*
 * Runs the Init function of each API package in a fixed order, so that routes can be read
 * afterwards.
 */
#include "api/pkg/proto/init.h"

#include "api/pkg/proto/agent/v1alpha1/feature/routes.h"
#include "api/pkg/proto/agent/v1alpha1/intent/routes.h"
#include "api/pkg/proto/user/v1alpha1/cluster/init.h"
#include "api/pkg/proto/user/v1alpha1/cluster/namespace/init.h"
#include "api/pkg/proto/user/v1alpha1/cluster/policy/init.h"
#include "api/pkg/proto/user/v1alpha1/common/cluster/init.h"
#include "api/pkg/proto/user/v1alpha1/common/policy/init.h"
#include "api/pkg/proto/user/v1alpha1/policy/template/version/init.h"

namespace api::pkg::proto {

void InitPackages() {
  agent::v1alpha1::feature::Init();
  agent::v1alpha1::intent::Init();
  // Order matters from here: the common cluster package precedes the cluster packages, and the
  // common policy package precedes cluster policy, because schema files follow their imports.
  user::v1alpha1::common::cluster::Init();
  user::v1alpha1::cluster::Init();
  user::v1alpha1::cluster::namespace_::Init();
  user::v1alpha1::common::policy::Init();
  user::v1alpha1::cluster::policy::Init();
  user::v1alpha1::policy::template_::version::Init();
}

}  // namespace api::pkg::proto
