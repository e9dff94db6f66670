#include "api/pkg/proto/init.h"

#include "api/pkg/proto/agent/v1alpha1/feature/routes.h"
#include "api/pkg/proto/agent/v1alpha1/intent/routes.h"
#include "api/pkg/proto/user/v1alpha1/cluster/init.h"
#include "api/pkg/proto/user/v1alpha1/common/cluster/init.h"

namespace api::pkg::proto {

void InitPackages() {
  agent::v1alpha1::feature::Init();
  agent::v1alpha1::intent::Init();
  user::v1alpha1::common::cluster::Init();
  user::v1alpha1::cluster::Init();
}

}  // namespace api::pkg::proto
