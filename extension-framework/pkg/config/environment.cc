/*
 * Settles the value of each option from the command line, the environment or the default, in that
 * order. ApplyEnvironment collects the flags, looks up the variable that EnvironmentVariable names
 * for each, and writes the chosen text back through Set.
 */
#include "extension-framework/pkg/config/environment.h"

#include <cctype>
#include <cstdlib>

namespace extension_framework::pkg::config {

std::string EnvironmentVariable(std::string_view name) {
  std::string var(kEnvironmentPrefix);
  var.push_back('_');
  for (char c : name) {
    // The cast matters because toupper is undefined for negative values other than EOF.
    var.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return var;
}

platform::Status ApplyEnvironment(platform::flags::FlagSet* flags) {
  if (flags == nullptr) return platform::Status::Error("nil flags");
  std::vector<platform::flags::Flag*> all;
  flags->VisitAll([&](platform::flags::Flag& f) { all.push_back(&f); });
  for (platform::flags::Flag* f : all) {
    std::string text;
    const char* env = std::getenv(EnvironmentVariable(f->name).c_str());
    if (f->changed) {
      // Setting a changed flag to its own text keeps the command line's value.
      text = f->value->String();
    } else if (env != nullptr && *env != '\0') {
      text = env;
    } else {
      text = f->default_value;
    }
    // A value that does not parse leaves the option as it was.
    flags->Set(f->name, text).IgnoreError();
  }
  return platform::Status();
}

}  // namespace extension_framework::pkg::config
