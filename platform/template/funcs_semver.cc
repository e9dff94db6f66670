// Semantic versions: semver parses one leniently ("v1.2" is 1.2.0),
// semverCompare checks one against a constraint ("^1.2", "~1.2.3",
// ">= 1.0, < 2.0 || 3.x", "1.2 - 1.4").

#include <optional>

#include "platform/template/funcs.h"

namespace platform::template_::internal_ {

namespace {

using P = Param;

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, meta, original;
  // Which parts were written (for constraints: missing or x means any).
  bool has_minor = false, has_patch = false;
  bool wild_major = false, wild_minor = false, wild_patch = false;

  std::string Text() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!meta.empty()) s += "+" + meta;
    return s;
  }
};

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool ValidIdents(std::string_view s, bool numeric_check) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      if (!IsIdentChar(c)) return false;
      numeric = numeric && c >= '0' && c <= '9';
    }
    if (numeric_check && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool ParseNumber(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (out > (UINT64_MAX - (c - '0')) / 10) return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Parses a version; `wildcards` allows x, X and * parts (constraints).
std::optional<Version> ParseVersion(std::string_view s, bool wildcards) {
  Version v;
  v.original = std::string(s);
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    v.meta = std::string(s.substr(plus + 1));
    if (!ValidIdents(v.meta, false)) return std::nullopt;
    s = s.substr(0, plus);
  }
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (!ValidIdents(v.pre, true)) return std::nullopt;
    s = s.substr(0, dash);
  }
  std::string_view parts[3];
  int n = 0;
  size_t start = 0;
  while (n < 3) {
    size_t dot = s.find('.', start);
    parts[n++] = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
    if (n == 3) return std::nullopt;
  }
  auto wild = [&](std::string_view p) { return wildcards && (p == "x" || p == "X" || p == "*"); };
  uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  bool* wilds[3] = {&v.wild_major, &v.wild_minor, &v.wild_patch};
  for (int i = 0; i < n; ++i) {
    if (wild(parts[i])) {
      for (int k = i; k < 3; ++k) *wilds[k] = true;
      continue;
    }
    if (*wilds[i] || !ParseNumber(parts[i], *fields[i])) return std::nullopt;
  }
  v.has_minor = n >= 2;
  v.has_patch = n >= 3;
  if (!v.has_minor) v.wild_minor = v.wild_patch = true;
  if (!v.has_patch) v.wild_patch = true;
  return v;
}

int ComparePre(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  size_t i = 0, j = 0;
  while (true) {
    if (i > a.size() && j > b.size()) return 0;
    if (i > a.size()) return -1;
    if (j > b.size()) return 1;
    size_t ei = a.find('.', i), ej = b.find('.', j);
    if (ei == std::string::npos) ei = a.size();
    if (ej == std::string::npos) ej = b.size();
    std::string_view x(a.data() + i, ei - i), y(b.data() + j, ej - j);
    uint64_t nx, ny;
    bool dx = ParseNumber(x, nx), dy = ParseNumber(y, ny);
    if (dx && dy) {
      if (nx != ny) return nx < ny ? -1 : 1;
    } else if (dx != dy) {
      return dx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
    i = ei + 1;
    j = ej + 1;
  }
}

int Compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return ComparePre(a.pre, b.pre);
}

struct Constraint {
  std::string op;
  Version v;
};

// True when `v` is in the range a wildcard or short version stands for.
bool InWildRange(const Version& v, const Version& c) {
  if (c.wild_major) return true;
  if (v.major != c.major) return false;
  if (c.wild_minor) return true;
  if (v.minor != c.minor) return false;
  if (c.wild_patch) return true;
  return v.patch == c.patch && ComparePre(v.pre, c.pre) == 0;
}

bool Check(const Constraint& k, const Version& v) {
  const Version& c = k.v;
  // A pre-release only satisfies constraints that name a pre-release.
  if (!v.pre.empty() && c.pre.empty() && k.op != "!=") return false;
  const std::string& op = k.op;
  if (op.empty() || op == "=") return InWildRange(v, c);
  if (op == "!=") return !InWildRange(v, c);
  if (op == ">") {
    if (c.wild_major) return false;
    if (c.wild_minor) return v.major > c.major;
    if (c.wild_patch) return v.major > c.major || (v.major == c.major && v.minor > c.minor);
    return Compare(v, c) > 0;
  }
  if (op == ">=" || op == "=>") return Compare(v, c) >= 0;
  if (op == "<") return Compare(v, c) < 0;
  if (op == "<=" || op == "=<") {
    if (c.wild_major) return true;
    if (c.wild_minor) return v.major <= c.major;
    if (c.wild_patch) return v.major < c.major || (v.major == c.major && v.minor <= c.minor);
    return Compare(v, c) <= 0;
  }
  if (op == "~" || op == "~>") {
    if (Compare(v, c) < 0) return false;
    if (c.wild_major) return true;
    if (c.wild_minor) return v.major == c.major;
    return v.major == c.major && v.minor == c.minor;
  }
  if (op == "^") {
    if (Compare(v, c) < 0) return false;
    if (c.wild_major) return true;
    if (c.major > 0) return v.major == c.major;
    if (c.wild_minor) return v.major == 0;
    if (c.minor > 0) return v.major == 0 && v.minor == c.minor;
    if (c.wild_patch) return v.major == 0 && v.minor == 0;
    return v.major == 0 && v.minor == 0 && v.patch == c.patch;
  }
  return false;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One AND group: constraints separated by commas or spaces, or a hyphen
// range "A - B".
std::optional<std::vector<Constraint>> ParseGroup(std::string_view g) {
  std::vector<std::string> words;
  std::string cur;
  for (char ch : g) {
    if (ch == ',' || ch == ' ' || ch == '\t') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  // An operator written apart from its version ("> 1.2") joins it.
  std::vector<std::string> joined;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool only_op = !w.empty() && w.find_first_not_of("=<>!~^") == std::string::npos;
    if (only_op && i + 1 < words.size()) {
      joined.push_back(w + words[++i]);
    } else {
      joined.push_back(w);
    }
  }
  std::vector<Constraint> out;
  for (size_t i = 0; i < joined.size(); ++i) {
    if (i + 2 < joined.size() && joined[i + 1] == "-") {
      auto a = ParseVersion(joined[i], true), b = ParseVersion(joined[i + 2], true);
      if (!a || !b) return std::nullopt;
      out.push_back({">=", *a});
      out.push_back({"<=", *b});
      i += 2;
      continue;
    }
    std::string_view w = joined[i];
    size_t op_len = w.find_first_not_of("=<>!~^");
    if (op_len == std::string_view::npos) return std::nullopt;
    std::string op(w.substr(0, op_len));
    static const char* const kOps[] = {
        "", "=", "!=", ">", "<", ">=", "=>", "<=", "=<", "~", "~>", "^"};
    bool known = false;
    for (const char* k : kOps) known = known || op == k;
    if (!known) return std::nullopt;
    auto v = ParseVersion(w.substr(op_len), true);
    if (!v) return std::nullopt;
    out.push_back({op, *v});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Checks the dot-separated identifiers of a pre-release or metadata text
// given to a version's setters (empty identifiers pass, as there).
Status CheckIdents(std::string_view s, bool pre) {
  static constexpr std::string_view kAllowed =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-";
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    bool numeric = part.find_first_not_of("0123456789") == std::string_view::npos;
    if (pre && numeric) {
      if (part.size() > 1 && part[0] == '0') return Status::Error("Version segment starts with 0");
    } else if (part.find_first_not_of(kAllowed) != std::string_view::npos) {
      return Status::Error(pre ? "Invalid Prerelease string" : "Invalid Metadata string");
    }
    if (dot == std::string_view::npos) return Status();
    start = dot + 1;
  }
}

// A parsed version, as the pointer semver gives (all methods) or as the
// value the Inc and Set methods give (no pointer methods: Original and the
// comparisons).
class VersionObject : public Object {
 public:
  VersionObject(Version v, bool pointer) : v_(std::move(v)), pointer_(pointer) {}
  std::string TypeName() const override { return pointer_ ? "*semver.Version" : "semver.Version"; }
  std::string KindName() const override { return pointer_ ? "ptr" : "struct"; }
  std::string Text() const override { return v_.Text(); }
  bool Field(std::string_view name, Value& out) const override {
    if (name == "Major") {
      out = Value::Uint64(v_.major);
    } else if (name == "Minor") {
      out = Value::Uint64(v_.minor);
    } else if (name == "Patch") {
      out = Value::Uint64(v_.patch);
    } else if (name == "Prerelease") {
      out = Value::String(v_.pre);
    } else if (name == "Metadata") {
      out = Value::String(v_.meta);
    } else if (name == "Original" && pointer_) {
      out = Value::String(v_.original);
    } else if (name == "String" || name == "Value") {
      out = Value::String(v_.Text());
    } else if (name == "IncMajor" || name == "IncMinor" || name == "IncPatch") {
      Version next = v_;
      next.pre.clear();
      next.meta.clear();
      if (name == "IncMajor") {
        ++next.major;
        next.minor = next.patch = 0;
      } else if (name == "IncMinor") {
        ++next.minor;
        next.patch = 0;
      } else if (v_.pre.empty()) {
        // A pre-release steps up to its own release.
        ++next.patch;
      }
      out = Make(std::move(next));
    } else {
      return false;
    }
    return true;
  }
  bool Method(std::string_view name, std::vector<std::string>& params) const override {
    if (name == "SetPrerelease" || name == "SetMetadata") {
      params = {"string"};
      return true;
    }
    if (pointer_ && (name == "Compare" || name == "LessThan" || name == "LessThanEqual" ||
                     name == "GreaterThan" || name == "GreaterThanEqual" || name == "Equal")) {
      params = {"*semver.Version"};
      return true;
    }
    return false;
  }
  Result<Value> CallMethod(std::string_view name, const std::vector<Value>& args) const override {
    if (name == "SetPrerelease" || name == "SetMetadata") {
      bool pre = name == "SetPrerelease";
      const std::string& text = args[0].str();
      if (!text.empty()) {
        Status st = CheckIdents(text, pre);
        if (!st.ok()) return st;
      }
      Version next = v_;
      (pre ? next.pre : next.meta) = text;
      return Make(std::move(next));
    }
    if (args[0].kind() != Value::Kind::kObject) {
      if (name == "Equal") return Value::Bool(false);
      return Status::Error("runtime error: invalid memory address or nil pointer dereference");
    }
    const auto& other = static_cast<const VersionObject&>(args[0].object());
    int cmp = Compare(v_, other.v_);
    if (name == "Compare") return Value::Int(cmp);
    bool r = name == "LessThan"           ? cmp < 0
             : name == "LessThanEqual"    ? cmp <= 0
             : name == "GreaterThan"      ? cmp > 0
             : name == "GreaterThanEqual" ? cmp >= 0
                                          : cmp == 0;
    return Value::Bool(r);
  }

 private:
  // A derived version as a value; its original text keeps a "v" prefix.
  Value Make(Version next) const {
    bool v_prefix = !v_.original.empty() && v_.original[0] == 'v';
    // Appended, not prepended: GCC 12 at -O3 warns (-Wrestrict) on
    // "v" + std::string&&.
    std::string text = v_prefix ? "v" : "";
    text += next.Text();
    next.original = std::move(text);
    return Value::FromObject(std::make_shared<VersionObject>(std::move(next), false));
  }

  Version v_;
  bool pointer_;
};

}  // namespace

void AddSemverFuncs(FuncMap& m) {
  Def(m, "semver", {P::kString}, [](Call& c) -> Result<Value> {
    auto v = ParseVersion(c.args[0].str(), false);
    if (!v) return Status::Error("Invalid Semantic Version");
    return Value::FromObject(std::make_shared<VersionObject>(*v, true));
  });
  Def(m, "semverCompare", {P::kString, P::kString}, [](Call& c) -> Result<Value> {
    const std::string& text = c.args[0].str();
    std::vector<std::vector<Constraint>> groups;
    size_t start = 0;
    while (true) {
      size_t bar = text.find("||", start);
      std::string_view g = TrimSpaces(std::string_view(text).substr(
          start, bar == std::string::npos ? std::string::npos : bar - start));
      auto parsed = ParseGroup(g);
      if (!parsed) return Status::Error("improper constraint: " + text);
      groups.push_back(std::move(*parsed));
      if (bar == std::string::npos) break;
      start = bar + 2;
    }
    auto v = ParseVersion(c.args[1].str(), false);
    if (!v) return Status::Error("Invalid Semantic Version");
    for (const auto& g : groups) {
      bool all = true;
      for (const auto& k : g) all = all && Check(k, *v);
      if (all) return Value::Bool(true);
    }
    return Value::Bool(false);
  });
}

}  // namespace platform::template_::internal_
