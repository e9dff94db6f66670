#ifndef API_MACHINERY_PKG_VERSION_VERSION_H_
#define API_MACHINERY_PKG_VERSION_VERSION_H_

// The API versions of the control-plane machinery.

#include <set>
#include <string>

namespace api_machinery::pkg::version {

// The known API versions: {"v1alpha1"}.
inline const std::set<std::string>& KnownVersions() {
  static const std::set<std::string> kVersions = {"v1alpha1"};
  return kVersions;
}

}  // namespace api_machinery::pkg::version

#endif  // API_MACHINERY_PKG_VERSION_VERSION_H_
