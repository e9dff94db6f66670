#ifndef API_PKG_PROTO_USER_V1ALPHA1_POLICY_TEMPLATE_VERSION_OBJECT_H_
#define API_PKG_PROTO_USER_V1ALPHA1_POLICY_TEMPLATE_VERSION_OBJECT_H_

// Resource identifier, self reference and object view of the Version
// message. The identifier is "rid:ptlv:<org_id>:<template_name>:<name>" with
// the parts copied as they are.

#include <string_view>

#include "api-machinery/pkg/resource/resource_object.h"
#include "pb/user/v1alpha1/policy/template/version/version.pb.h"

namespace api::pkg::proto::user::v1alpha1::policy::template_::version {

using ::qalm::user::v1alpha1::policy::template_::version::Version;

struct VersionTraits {
  static constexpr std::string_view kGroup = "qalm.user.v1alpha1.policy.template.version";
  static constexpr std::string_view kKind = "Version";
  static api_machinery::pkg::rid::RID RID(const Version& msg);
};

// The object view of a Version; its RID() and SelfReference() accept an
// absent message.
using VersionObject = api_machinery::pkg::resource::ResourceObject<Version, VersionTraits>;

}  // namespace api::pkg::proto::user::v1alpha1::policy::template_::version

#endif  // API_PKG_PROTO_USER_V1ALPHA1_POLICY_TEMPLATE_VERSION_OBJECT_H_
