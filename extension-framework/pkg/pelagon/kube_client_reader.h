#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_KUBE_CLIENT_READER_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_KUBE_CLIENT_READER_H_

// The KubeReader over a Kubernetes API client.

#include <memory>

#include "extension-framework/pkg/pelagon/kubereader.h"
#include "platform/kube/client.h"

namespace extension_framework::pkg::pelagon {

std::shared_ptr<KubeReader> NewKubeClientReader(std::shared_ptr<platform::kube::Client> client);

}  // namespace extension_framework::pkg::pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_KUBE_CLIENT_READER_H_
