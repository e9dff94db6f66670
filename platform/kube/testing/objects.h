#ifndef PLATFORM_KUBE_TESTING_OBJECTS_H_
#define PLATFORM_KUBE_TESTING_OBJECTS_H_

// Objects for tests, built in one line.

#include <string>

#include "platform/kube/unstructured.h"

namespace platform::kube::testing {

// An object of `kind` named `name` in `ns` ("" for none) with `labels`.
inline Unstructured MakeObject(const std::string& api_version, const std::string& kind,
                               const std::string& ns, const std::string& name,
                               const StringMap& labels = {}) {
  Json j = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) j["metadata"]["namespace"] = ns;
  if (!labels.empty()) j["metadata"]["labels"] = labels;
  return Unstructured(j);
}

}  // namespace platform::kube::testing

#endif  // PLATFORM_KUBE_TESTING_OBJECTS_H_
