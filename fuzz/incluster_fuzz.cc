// The pod's service-account files and environment: any host, port, token,
// CA bundle and namespace file give a configuration or an error.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/input.h"
#include "platform/kube/config.h"
#include "platform/kube/pod_namespace.h"
#include "platform/tls/pem.h"

namespace {

const std::string& Dir() {
  static const std::string* dir = [] {
    char tmpl[] = "/dev/shm/incluster-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fuzz::Fail("mkdtemp");
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    return new std::string(tmpl);
  }();
  return *dir;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Host, port, token, CA bundle, namespace.
  const auto parts = fuzz::Parts(data, size, 5);
  setenv("KUBERNETES_SERVICE_HOST", parts[0].c_str(), 1);
  setenv("KUBERNETES_SERVICE_PORT", parts[1].c_str(), 1);
  Write(Dir() + "/token", parts[2]);
  Write(Dir() + "/ca.crt", parts[3]);
  Write(Dir() + "/namespace", parts[4]);
  if (auto c = platform::kube::InClusterConfig(Dir()); c.ok()) {
    (void)c->BearerToken();
    (void)platform::tls::ParseCertificates(c->ca_data);
  }
  (void)platform::kube::GetPodNamespaceFrom(Dir() + "/namespace");
  return 0;
}
