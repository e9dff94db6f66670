/*
 * Builds a Version's identifier from full_name alone; when that is absent, protobuf's default
 * instance supplies three empty parts.
 */
#include "api/pkg/proto/user/v1alpha1/policy/template/version/object.h"

namespace api::pkg::proto::user::v1alpha1::policy::template_::version {

api_machinery::pkg::rid::RID VersionTraits::RID(const Version& msg) {
  const auto& n = msg.full_name();
  return api_machinery::pkg::resource::MakeRID("ptlv", {n.org_id(), n.template_name(), n.name()});
}

}  // namespace api::pkg::proto::user::v1alpha1::policy::template_::version
