#ifndef EXTENSION_FRAMEWORK_PKG_PELAGON_KUBE_CLIENT_READER_H_
#define EXTENSION_FRAMEWORK_PKG_PELAGON_KUBE_CLIENT_READER_H_

// The KubeReader over a Kubernetes API client.

#include <memory>

#include "extension-framework/pkg/kubereader/kubereader.h"
#include "platform/kube/client.h"

namespace extension_framework::pkg::pelagon {

std::shared_ptr<kubereader::KubeReader> NewKubeClientReader(
    std::shared_ptr<platform::kube::Client> client);

// A reader over a new client of `config`.
platform::Result<std::shared_ptr<kubereader::KubeReader>> KubeReaderFromConfig(
    const platform::kube::ClientConfig& config);

}  // namespace extension_framework::pkg::pelagon

#endif  // EXTENSION_FRAMEWORK_PKG_PELAGON_KUBE_CLIENT_READER_H_
