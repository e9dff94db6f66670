#ifndef API_PKG_PROTO_SCHEMATEST_VALIDATION_H_
#define API_PKG_PROTO_SCHEMATEST_VALIDATION_H_

// Reading the results of generated validators in tests.

#include <string>
#include <vector>

#include "platform/status/status.h"
#include "protoc-gen-validate/validate/errors.h"

namespace api::pkg::proto::schematest {

// The texts of the records of a ValidateAll result, in order; empty when it
// holds no multi-error.
inline std::vector<std::string> Records(const platform::Status& all) {
  std::vector<std::string> out;
  if (const auto* m = all.Find<protoc_gen_validate::validate::MultiError>()) {
    for (const auto& e : m->AllErrors()) out.push_back(e.message());
  }
  return out;
}

}  // namespace api::pkg::proto::schematest

#endif  // API_PKG_PROTO_SCHEMATEST_VALIDATION_H_
