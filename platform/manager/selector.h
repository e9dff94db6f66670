#ifndef PLATFORM_MANAGER_SELECTOR_H_
#define PLATFORM_MANAGER_SELECTOR_H_

// Label selectors ("a=b,c!=d,e in (x,y),!f") and exact field selectors
// ("metadata.name=x") evaluated on cached objects.

#include <set>
#include <string>
#include <vector>

#include "platform/kube/object.h"
#include "platform/kube/unstructured.h"
#include "platform/status/status.h"

namespace platform::manager {

class LabelSelector {
 public:
  enum class Op { kEquals, kNotEquals, kIn, kNotIn, kExists, kDoesNotExist };
  struct Requirement {
    std::string key;
    Op op;
    std::set<std::string> values;
  };

  // Everything matches the empty selector.
  LabelSelector() = default;
  static Result<LabelSelector> Parse(const std::string& text);

  bool Matches(const kube::StringMap& labels) const;
  bool Empty() const { return reqs_.empty(); }
  const std::vector<Requirement>& requirements() const { return reqs_; }

 private:
  std::vector<Requirement> reqs_;
};

// Comma-separated "path=value" (or "==") terms on dotted JSON paths; every
// term must match exactly.
class FieldSelector {
 public:
  struct Term {
    std::string path;
    std::string value;
  };
  FieldSelector() = default;
  static Result<FieldSelector> Parse(const std::string& text);
  bool Matches(const kube::Json& obj) const;
  bool Empty() const { return terms_.empty(); }
  const std::vector<Term>& terms() const { return terms_; }

 private:
  std::vector<Term> terms_;
};

// The text value at a dotted path ("metadata.name"); numbers and booleans in
// their JSON text; empty when absent.
std::string FieldValue(const kube::Json& obj, const std::string& path);

}  // namespace platform::manager

#endif  // PLATFORM_MANAGER_SELECTOR_H_
