#ifndef API_MACHINERY_PKG_RESOURCE_SCHEME_H_
#define API_MACHINERY_PKG_RESOURCE_SCHEME_H_

// Registration of a resource message's object view in a type scheme.

#include <memory>
#include <typeindex>
#include <vector>

#include "api-machinery/pkg/resource/resource_object.h"
#include "platform/manager/scheme.h"
#include "platform/status/status.h"

namespace api_machinery::pkg::resource {

// Registers the object view of Msg under its group, version and kind; new
// objects of that kind own a fresh empty message.
template <typename Msg, typename Traits>
platform::Status AddKnownTypes(platform::manager::Scheme& scheme) {
  using View = ResourceObject<Msg, Traits>;
  return scheme.AddKnownKind(View(static_cast<Msg*>(nullptr)).GetObjectKind(),
                             std::type_index(typeid(View)),
                             [] { return std::make_unique<View>(std::make_unique<Msg>()); });
}

// The registration functions of a package whose one kind is Msg:
// AddKnownTypes for it alone, made once. Such a package's SchemeBuilder
// returns them.
template <typename Msg, typename Traits>
const std::vector<platform::manager::SchemeFunc>& OneKindSchemeBuilder() {
  static const std::vector<platform::manager::SchemeFunc> kFuncs = {AddKnownTypes<Msg, Traits>};
  return kFuncs;
}

}  // namespace api_machinery::pkg::resource

#endif  // API_MACHINERY_PKG_RESOURCE_SCHEME_H_
