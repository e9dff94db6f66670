#ifndef EXTENSION_FRAMEWORK_PKG_IMAGEREGISTRY_CONFIG_H_
#define EXTENSION_FRAMEWORK_PKG_IMAGEREGISTRY_CONFIG_H_

// The image-pull-secret section of the configuration. Accepted and kept;
// nothing in the agent reads it.

#include <string>

#include "platform/flags/flagset.h"

namespace extension_framework::pkg::imageregistry {

struct ImagePullSecretConfig {
  std::string namespace_;
  std::string name;

  // The option set "imagepull-secret-flags", bound to this record after
  // resetting it to the defaults.
  platform::flags::FlagSet Flags();
};

// The defaults: "pxq-imagepull-secret" in POD_NAMESPACE when it is not
// empty, else in "corvane-system-qalm".
ImagePullSecretConfig DefaultImagePullSecretConfig();

}  // namespace extension_framework::pkg::imageregistry

#endif  // EXTENSION_FRAMEWORK_PKG_IMAGEREGISTRY_CONFIG_H_
