#ifndef API_PKG_PROTO_SCHEMATEST_VALIDATION_H_
#define API_PKG_PROTO_SCHEMATEST_VALIDATION_H_

// Reading the results of generated validators in tests.

#include <gtest/gtest.h>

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

// Parts of the validators' texts that the API packages' tests build their
// expected records from.
inline const std::string kEmbedded = "embedded message failed validation | caused by: ";
inline const std::string kQalmName = "value must be a valid QALM name | caused by: ";
inline const std::string kScope = "value must be a valid QALM search query | caused by: ";
inline const std::string kNameEdge =
    "only alphanumeric characters are allowed at start and end of name";
inline const std::string kNameInner = "only alphanumeric characters and '-' are allowed in name";
inline const std::string kScopeChars =
    "only alphanumeric characters, '-', '_', ':', '*' and '.' are allowed in search scope";
inline const std::string kScopeLength = "a search scope cannot be longer than 253 characters";

// One message's validation in both modes: Validate's and ValidateAll's
// results and the records the multi-error must hold, in order. Validate's
// text is the first record's unless `one_text` says otherwise.
struct ValidationCase {
  std::string name;
  platform::Status one, all;
  std::vector<std::string> records;
  std::string one_text = "";
};

// Checks that each case's Validate fails with its text and that its
// ValidateAll holds exactly its records.
inline void ExpectValidationCases(const std::vector<ValidationCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.one.ok());
    ASSERT_FALSE(c.records.empty() && c.one_text.empty()) << "a case names no text";
    EXPECT_EQ(c.one.message(), c.one_text.empty() ? c.records[0] : c.one_text);
    EXPECT_EQ(Records(c.all), c.records);
  }
}

}  // namespace api::pkg::proto::schematest

#endif  // API_PKG_PROTO_SCHEMATEST_VALIDATION_H_
