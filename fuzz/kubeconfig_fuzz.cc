// Kubeconfig files: any text (alone, or merged with a second file after a
// NUL byte) gives a client configuration or an error; a configuration's
// token can be read.
#include <cstring>

#include "fuzz/input.h"
#include "platform/kube/config.h"

namespace {

void Use(const platform::Result<platform::kube::ClientConfig>& c) {
  if (c.ok()) (void)c->BearerToken();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::Parts(data, size, 2);
  Use(platform::kube::LoadKubeconfigText(parts[0], fuzz::ScratchDir()));
  // The merge of two files only for inputs of two parts: reading files
  // costs more than the parse.
  if (std::memchr(data, 0, size) == nullptr) return 0;
  const std::string first = fuzz::ScratchDir() + "/first", second = fuzz::ScratchDir() + "/second";
  fuzz::WriteFile(first, parts[0]);
  fuzz::WriteFile(second, parts[1]);
  Use(platform::kube::LoadKubeconfigFiles({first, second}));
  return 0;
}
