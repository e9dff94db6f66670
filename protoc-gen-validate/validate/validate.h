#ifndef PROTOC_GEN_VALIDATE_VALIDATE_VALIDATE_H_
#define PROTOC_GEN_VALIDATE_VALIDATE_VALIDATE_H_

// Runtime of the generated validators.
//
// For every message `pkg.Msg` of a schema compiled with
// `agent_proto_library(... VALIDATE ...)`, `<file>.pb.validate.h` declares,
// in the message's own C++ namespace (so plain calls find them by argument
// type):
//
//   platform::Status Validate(const Msg& m);     // OK or the first failure
//   platform::Status ValidateAll(const Msg& m);  // OK or every failure
//   platform::Status Validate(const Msg* m);     // nullptr (absent) passes
//   platform::Status ValidateAll(const Msg* m);
//
// A failure of Validate carries a ValidationError (errors.h):
//
//   if (auto st = Validate(intent); !st.ok()) {
//     const auto* e = st.Find<protoc_gen_validate::validate::ValidationError>();
//     // e->Field() == "FullName", e->Reason() == "value is required"
//   }
//
// ValidateAll returns a Status carrying a MultiError (also for a single
// failure) whose AllErrors() are the ValidationErrors in check order and
// whose text joins theirs with "; ". A ValidationError's Cause() (also the
// Status's cause()) is the nested message's error or the family rule's check
// error. Validators keep no state and may run on any number of threads.

#include <google/protobuf/map.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/encoding/utf8.h"
#include "platform/status/status.h"
#include "protoc-gen-validate/validate/errors.h"
#include "protoc-gen-validate/validate/rules.h"

namespace protoc_gen_validate::validate {

// The lookup set of an `in` rule.
using StringSet = std::set<std::string, std::less<>>;

// Runs the validator of a nested message in the mode of the outer one.
template <typename Message>
platform::Status Nested(const Message& m, bool all) {
  return all ? ValidateAll(m) : Validate(m);
}

// The entries of `m` in ascending key order (bytewise for string keys).
template <typename K, typename V>
std::vector<const typename google::protobuf::Map<K, V>::value_type*> SortedEntries(
    const google::protobuf::Map<K, V>& m) {
  std::vector<const typename google::protobuf::Map<K, V>::value_type*> entries;
  entries.reserve(m.size());
  for (const auto& e : m) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

// A map key as it appears in a field name.
inline std::string KeyText(const std::string& key) { return key; }
inline std::string KeyText(bool key) { return key ? "true" : "false"; }
template <typename K, typename = std::enable_if_t<std::is_integral_v<K>>>
std::string KeyText(K key) {
  return std::to_string(key);
}

}  // namespace protoc_gen_validate::validate

#endif  // PROTOC_GEN_VALIDATE_VALIDATE_VALIDATE_H_
