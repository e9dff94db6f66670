#include "platform/httprule/pattern.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace platform::httprule {
namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool IsFieldPath(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  }
  return s.find("..") == std::string_view::npos;
}

}  // namespace

Result<Pattern> Pattern::Compile(std::string_view route) {
  auto fail = [&](const std::string& why) {
    return Status::Error("invalid route pattern \"" + std::string(route) + "\": " + why);
  };
  if (route.size() < 2 || route.front() != '/') return fail("must start with '/'");
  Pattern p;
  p.route_ = std::string(route);
  for (auto seg : SplitPath(route)) {
    if (seg.empty()) return fail("empty segment");
    if (seg == "*") {
      p.segments_.push_back({Segment::kWildcard, ""});
    } else if (seg.front() == '{') {
      if (seg.back() != '}') return fail("unterminated variable");
      auto field = seg.substr(1, seg.size() - 2);
      if (!IsFieldPath(field)) return fail("bad field path");
      p.segments_.push_back({Segment::kVariable, std::string(field)});
    } else {
      if (seg.find_first_of("{}*") != std::string_view::npos) return fail("bad literal");
      p.segments_.push_back({Segment::kLiteral, std::string(seg)});
    }
  }
  return p;
}

std::optional<std::map<std::string, std::string>> Pattern::Match(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto parts = SplitPath(path);
  if (parts.size() != segments_.size()) return std::nullopt;
  std::map<std::string, std::string> bound;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Segment& s = segments_[i];
    if (parts[i].empty()) return std::nullopt;
    if (s.kind == Segment::kLiteral && parts[i] != s.text) return std::nullopt;
    if (s.kind == Segment::kVariable) bound[s.text] = std::string(parts[i]);
  }
  return bound;
}

std::vector<std::string> Pattern::BoundFields() const {
  std::vector<std::string> out;
  for (const auto& s : segments_) {
    if (s.kind == Segment::kVariable) out.push_back(s.text);
  }
  return out;
}

Pattern MustCompile(std::string_view route) {
  auto p = Pattern::Compile(route);
  if (!p.ok()) {
    std::fprintf(stderr, "Pattern initialization failed: %s\n", p.status().message().c_str());
    std::exit(1);
  }
  return std::move(p).value();
}

}  // namespace platform::httprule
