#ifndef PLATFORM_KUBE_SELECTOR_H_
#define PLATFORM_KUBE_SELECTOR_H_

// Label selectors: the text form of list options ("app=web,tier in (a,b)")
// parsed into requirements that match label sets.

#include <set>
#include <string>
#include <vector>

#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace platform::kube {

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

struct Requirement {
  std::string key;
  SelectorOp op = SelectorOp::kExists;
  std::set<std::string> values;

  bool Matches(const StringMap& labels) const;
  std::string String() const;
};

class LabelSelector {
 public:
  // Matches everything.
  LabelSelector() = default;
  // Parses the text form; "" matches everything.
  static Result<LabelSelector> Parse(const std::string& text);
  // Every key equal to its value.
  static LabelSelector FromMap(const StringMap& labels);

  bool Matches(const StringMap& labels) const;
  bool Empty() const { return reqs_.empty(); }
  const std::vector<Requirement>& requirements() const { return reqs_; }
  // The text form, requirements sorted by key.
  std::string String() const;
  void Add(Requirement r) { reqs_.push_back(std::move(r)); }

 private:
  std::vector<Requirement> reqs_;
};

// Checks a label key (optional DNS prefix and "/", name of at most 63
// characters) and a label value.
Status ValidateLabelKey(const std::string& key);
Status ValidateLabelValue(const std::string& value);

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_SELECTOR_H_
