#include "extension-framework/pkg/pelagon/pod_namespace.h"

#include <cstdlib>

namespace extension_framework::pkg::pelagon {

std::string PodNamespaceVariableOrDefault() {
  const char* env = std::getenv("POD_NAMESPACE");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string(kDefaultNamespace);
}

}  // namespace extension_framework::pkg::pelagon
