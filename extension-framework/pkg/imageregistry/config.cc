/*
 * Supplies the default name and namespace of the image-pull secret and binds both to command-line
 * options.
 */
#include "extension-framework/pkg/imageregistry/config.h"

#include "platform/kube/pod_namespace.h"

namespace extension_framework::pkg::imageregistry {

ImagePullSecretConfig DefaultImagePullSecretConfig() {
  ImagePullSecretConfig c;
  c.name = "pxq-imagepull-secret";
  c.namespace_ = platform::kube::PodNamespaceVariableOrDefault();
  return c;
}

platform::flags::FlagSet ImagePullSecretConfig::Flags() {
  const ImagePullSecretConfig d = DefaultImagePullSecretConfig();
  platform::flags::FlagSet set("imagepull-secret-flags");
  // The set keeps pointers into this record, so the record must outlive it and stay at the same
  // address while options are parsed.
  set.StringVar(&namespace_, "imagepull-secret-namespace", d.namespace_,
                "Namespace in which imagepull secret resides");
  set.StringVar(&name, "imagepull-secret-name", d.name, "Name of the imagepull secret");
  return set;
}

}  // namespace extension_framework::pkg::imageregistry
