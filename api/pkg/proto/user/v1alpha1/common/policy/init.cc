#include "api/pkg/proto/user/v1alpha1/common/policy/init.h"

#include "pb/user/v1alpha1/common/policy/policy.pb.h"

namespace api::pkg::proto::user::v1alpha1::common::policy {

void Init() {
  // Asking for a type's descriptor builds the file in the generated pool.
  ::qalm::user::v1alpha1::common::policy::Spec::descriptor();
}

}  // namespace api::pkg::proto::user::v1alpha1::common::policy
