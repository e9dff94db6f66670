#include "platform/strings/demangle.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace platform::strings {

std::string Demangle(const char* mangled) {
  int status = 0;
  // The demangler hands out malloc'd memory.
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && out != nullptr ? std::string(out.get()) : std::string(mangled);
}

}  // namespace platform::strings
