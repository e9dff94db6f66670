#include "extension-framework/pkg/imageregistry/config.h"

#include "extension-framework/pkg/pelagon/pod_namespace.h"

namespace extension_framework::pkg::imageregistry {

ImagePullSecretConfig DefaultImagePullSecretConfig() {
  ImagePullSecretConfig c;
  c.Name = "pxq-imagepull-secret";
  c.Namespace = pelagon::PodNamespaceVariableOrDefault();
  return c;
}

platform::flags::FlagSet ImagePullSecretConfig::Flags() {
  const ImagePullSecretConfig d = DefaultImagePullSecretConfig();
  platform::flags::FlagSet set("imagepull-secret-flags");
  set.StringVar(&Namespace, "imagepull-secret-namespace", d.Namespace,
                "Namespace in which imagepull secret resides");
  set.StringVar(&Name, "imagepull-secret-name", d.Name, "Name of the imagepull secret");
  return set;
}

}  // namespace extension_framework::pkg::imageregistry
