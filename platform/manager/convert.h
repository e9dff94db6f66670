#ifndef PLATFORM_MANAGER_CONVERT_H_
#define PLATFORM_MANAGER_CONVERT_H_

// Moving objects between their typed and JSON forms.

#include "platform/kube/object.h"
#include "platform/kube/unstructured.h"
#include "platform/manager/scheme.h"
#include "platform/status/status.h"

namespace platform::manager {

// The JSON form of an unstructured or typed object, with apiVersion and kind
// filled in from the scheme when the object leaves them empty.
Result<kube::Json> ToJSON(const kube::Object& obj, const Scheme* scheme = nullptr);
// Replaces the content of `out` (unstructured or typed) by `j`.
Status FromJSON(const kube::Json& j, kube::Object* out);

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_CONVERT_H_
