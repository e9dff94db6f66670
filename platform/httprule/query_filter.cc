#include "platform/httprule/query_filter.h"

#include <utility>

namespace platform::httprule {

QueryFilter::QueryFilter(Encoding encoding, std::vector<int> base, std::vector<int> check)
    : encoding_(std::move(encoding)), base_(std::move(base)), check_(std::move(check)) {}

int QueryFilter::Child(int state, int code) const {
  if (state < 0 || static_cast<size_t>(state) >= base_.size()) return -1;
  const long t = static_cast<long>(base_[state]) + code;
  if (t < 0 || static_cast<size_t>(t) >= check_.size() || check_[t] != state + 1) return -1;
  return static_cast<int>(t);
}

bool QueryFilter::Filtered(std::string_view path) const {
  const int end_mark = static_cast<int>(encoding_.size());
  int state = 0;
  for (size_t start = 0; start <= path.size();) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    // A held path that ends here covers everything below it.
    if (Child(state, end_mark) >= 0) return true;
    auto it = encoding_.find(path.substr(start, dot - start));
    if (it == encoding_.end()) return false;
    state = Child(state, it->second);
    if (state < 0) return false;
    start = dot + 1;
  }
  return Child(state, end_mark) >= 0;
}

}  // namespace platform::httprule
