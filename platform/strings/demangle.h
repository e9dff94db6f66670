#ifndef PLATFORM_STRINGS_DEMANGLE_H_
#define PLATFORM_STRINGS_DEMANGLE_H_

// Readable C++ names for messages and profiles.
//
//   std::string type = strings::Demangle(typeid(obj).name());

#include <string>

namespace platform::strings {

// The readable form of a mangled name (a symbol, or std::type_info::name());
// `mangled` itself when it does not demangle.
std::string Demangle(const char* mangled);

}  // namespace platform::strings

#endif  // PLATFORM_STRINGS_DEMANGLE_H_
