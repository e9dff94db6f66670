#ifndef PLATFORM_HTTPRULE_QUERY_FILTER_H_
#define PLATFORM_HTTPRULE_QUERY_FILTER_H_

// The query-parameter filter of an HTTP binding: the field paths its route
// binds, so that a query parameter naming one of them, or a path below one,
// is not applied to the request. The paths are held in a double-array trie:
//   - `encoding` numbers the distinct path segments 0, 1, ...; the end mark
//     has the code n, the number of entries;
//   - state 0 is the root; the child of state s for code c is
//     t = base[s] + c, present only when t < check.size() and
//     check[t] == s + 1;
//   - a held path is a chain of children through its segments' codes,
//     ending in the end-mark child.
// A filter with an empty encoding and no base or check entries holds nothing.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::httprule {

class QueryFilter {
 public:
  using Encoding = std::map<std::string, int, std::less<>>;

  // The empty filter.
  QueryFilter() = default;
  QueryFilter(Encoding encoding, std::vector<int> base, std::vector<int> check);

  // The filter holding the dotted `paths`, so that a route's table is
  // written as the field paths it binds rather than as trie arrays. Segments
  // are numbered in order of first appearance; states are placed breadth
  // first, each state's children at the lowest base whose slots are free.
  // No paths give the empty filter.
  static QueryFilter Holding(const std::vector<std::string_view>& paths);

  // True when the dotted `path` is a held path or lies below one. Lookups
  // are bounds-checked, so any table and any path are safe.
  bool Filtered(std::string_view path) const;

  const Encoding& encoding() const { return encoding_; }
  const std::vector<int>& base() const { return base_; }
  const std::vector<int>& check() const { return check_; }

 private:
  // The child of `state` for `code`, or -1.
  int Child(int state, int code) const;

  Encoding encoding_;
  std::vector<int> base_;
  std::vector<int> check_;
};

}  // namespace platform::httprule

#endif  // PLATFORM_HTTPRULE_QUERY_FILTER_H_
