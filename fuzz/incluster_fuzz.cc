// The pod's service-account files and environment: any host, port, token,
// CA bundle and namespace file give a configuration or an error.
#include <stdlib.h>

#include "fuzz/input.h"
#include "platform/kube/config.h"
#include "platform/kube/pod_namespace.h"
#include "platform/tls/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Host, port, token, CA bundle, namespace.
  const auto parts = fuzz::Parts(data, size, 5);
  setenv("KUBERNETES_SERVICE_HOST", parts[0].c_str(), 1);
  setenv("KUBERNETES_SERVICE_PORT", parts[1].c_str(), 1);
  fuzz::WriteFile(fuzz::ScratchDir() + "/token", parts[2]);
  fuzz::WriteFile(fuzz::ScratchDir() + "/ca.crt", parts[3]);
  fuzz::WriteFile(fuzz::ScratchDir() + "/namespace", parts[4]);
  if (auto c = platform::kube::InClusterConfig(fuzz::ScratchDir()); c.ok()) {
    (void)c->BearerToken();
    (void)platform::tls::ParseCertificates(c->ca_data);
  }
  (void)platform::kube::GetPodNamespaceFrom(fuzz::ScratchDir() + "/namespace");
  return 0;
}
