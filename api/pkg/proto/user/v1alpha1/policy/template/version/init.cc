#include "api/pkg/proto/user/v1alpha1/policy/template/version/init.h"

#include "api/pkg/proto/user/v1alpha1/policy/template/version/routes.h"
#include "pb/user/v1alpha1/policy/template/version/version.pb.h"
#include "pb/user/v1alpha1/policy/template/version/version_server.gen.pb.h"

namespace api::pkg::proto::user::v1alpha1::policy::template_::version {

void Init() {
  InitRoutes();
  namespace pb = ::qalm::user::v1alpha1::policy::template_::version;
  // One type of each file, in file order; asking for its descriptor builds
  // the file (and the files it imports) in the generated pool.
  pb::Version::descriptor();
  pb::SearchScope::descriptor();
}

}  // namespace api::pkg::proto::user::v1alpha1::policy::template_::version
