// Kubeconfig files: any text (alone, or merged with a second file after a
// NUL byte) gives a client configuration or an error; a configuration's
// token can be read.
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fuzz/input.h"
#include "platform/kube/config.h"

namespace {

// An empty directory of our own: relative file references resolve into it.
const std::string& Dir() {
  static const std::string* dir = [] {
    char tmpl[] = "/dev/shm/kubeconfig-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fuzz::Fail("mkdtemp");
    std::atexit([] { std::filesystem::remove_all(Dir()); });
    return new std::string(tmpl);
  }();
  return *dir;
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void Use(const platform::Result<platform::kube::ClientConfig>& c) {
  if (c.ok()) (void)c->BearerToken();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::Parts(data, size, 2);
  Use(platform::kube::LoadKubeconfigText(parts[0], Dir()));
  // The merge of two files only for inputs of two parts: reading files
  // costs more than the parse.
  if (std::memchr(data, 0, size) == nullptr) return 0;
  const std::string first = Dir() + "/first", second = Dir() + "/second";
  Write(first, parts[0]);
  Write(second, parts[1]);
  Use(platform::kube::LoadKubeconfigFiles({first, second}));
  return 0;
}
