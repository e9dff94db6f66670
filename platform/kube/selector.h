#ifndef PLATFORM_KUBE_SELECTOR_H_
#define PLATFORM_KUBE_SELECTOR_H_

// Selectors of list options: label selectors in the API server's syntax
// ("app=web,tier in (a,b),!legacy,replicas>2") with its rules for keys and
// values, and exact field selectors ("metadata.name=x") on JSON paths.

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace platform::kube {

// The operator of one label requirement.
enum class SelectorOp {
  kExists,
  kDoesNotExist,
  kEquals,
  kNotEquals,
  kIn,
  kNotIn,
  kGreaterThan,
  kLessThan
};

// One term of a label selector: a key, an operator and its values (none
// for the existence tests, one integer for the comparisons).
struct Requirement {
  std::string key;
  SelectorOp op = SelectorOp::kExists;
  std::set<std::string> values;

  // Whether a label set satisfies the term; the comparisons read the
  // label's value as a decimal integer and fail when it is none.
  bool Matches(const StringMap& labels) const;
  // The term's text ("a in (x,y)", "!a", "a>2").
  std::string String() const;
};

// Every requirement must hold.
class LabelSelector {
 public:
  // Matches everything.
  LabelSelector() = default;
  // Parses the text form; "" (or white space) matches everything. Keys and
  // values that the API server would refuse are refused with its reason.
  static Result<LabelSelector> Parse(const std::string& text);
  // Every key equal to its value.
  static LabelSelector FromMap(const StringMap& labels);

  // Whether every requirement holds for the label set.
  bool Matches(const StringMap& labels) const;
  // Whether the selector matches everything.
  bool Empty() const { return reqs_.empty(); }
  // The requirements, sorted by key when parsed.
  const std::vector<Requirement>& requirements() const { return reqs_; }
  // The text form, requirements sorted by key.
  std::string String() const;
  // Adds a requirement as given (not validated).
  void Add(Requirement r) { reqs_.push_back(std::move(r)); }

 private:
  std::vector<Requirement> reqs_;
};

// A label key: a name of at most 63 characters (alphanumerics, '-', '_',
// '.', alphanumeric at both ends), optionally after a lowercase DNS
// subdomain of at most 253 characters and '/'.
Status ValidateLabelKey(const std::string& key);
// A label value: empty, or a name of at most 63 characters as above.
Status ValidateLabelValue(const std::string& value);

// Comma-separated "path=value" (or "==") terms on dotted JSON paths; every
// term must match exactly.
class FieldSelector {
 public:
  // One exact term.
  struct Term {
    std::string path;
    std::string value;
  };
  // Matches everything.
  FieldSelector() = default;
  // Parses the text form; anything but exact matches is refused.
  static Result<FieldSelector> Parse(const std::string& text);
  // Whether every term holds for the object.
  bool Matches(const nlohmann::json& obj) const;
  // Whether the selector matches everything.
  bool Empty() const { return terms_.empty(); }
  // The terms in the order written.
  const std::vector<Term>& terms() const { return terms_; }

 private:
  std::vector<Term> terms_;
};

// The text value at a dotted path ("metadata.name"); numbers and booleans in
// their JSON text; empty when absent.
std::string FieldValue(const nlohmann::json& obj, const std::string& path);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_SELECTOR_H_
