// Semantic versions: semver parses one leniently ("v1.2" is 1.2.0),
// semverCompare checks one against a constraint ("^1.2", "~1.2.3",
// ">= 1.0, < 2.0 || 3.x", "1.2 - 1.4").

#include <re2/re2.h>

#include <optional>

#include "platform/template/funcs.h"

namespace platform::template_::internal_ {

namespace {

using P = Param;

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, meta, original;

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

// Parses a version: an optional lower-case "v", one to three numbers,
// then an optional pre-release and metadata.
std::optional<Version> ParseVersion(std::string_view s) {
  Version v;
  v.original = std::string(s);
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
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
  uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int n = 0;; ++n) {
    if (n == 3) return std::nullopt;
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (!ParseNumber(part, *fields[n])) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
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

// One comparison of a constraint. A version written with x, X or * parts,
// or with parts left out, stands for the lowest version it covers (those
// parts 0), marked by which part went wild first; a wild major marks it
// `dirty` only, so that ">*" and "^*" compare with 0.0.0.
struct Constraint {
  std::string op;
  Version v;
  bool dirty = false, minor_dirty = false, patch_dirty = false;
};

// The constraint language's lexical parts, as RE2 patterns. A number of a
// constraint's version may be x, X or *, and '|' counts among its
// characters (a single bar passes the lexer and fails as a number).
constexpr const char* kWildNumber = "[0-9xX*|]+";
constexpr const char* kIdents = "[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*";
// Operators; the empty one (a plain version) among them.
constexpr const char* kOperator = "(?:=||!=|>|<|>=|=>|<=|=<|~|~>|\\^)";

// A version in a constraint; `groups` captures the whole, major, ".minor",
// ".patch" and "-pre-release".
std::string VersionPattern(bool groups) {
  std::string n = kWildNumber, id = kIdents, open = groups ? "(" : "(?:";
  std::string body = "v?" + open + n + ")" + open + "\\." + n + ")?" + open + "\\." + n + ")?" +
                     open + "-" + id + ")?(?:\\+" + id + ")?";
  return groups ? "(" + body + ")" : body;
}

// An operator, then a version.
std::string TermPattern() { return std::string(kOperator) + "\\s*" + VersionPattern(false); }

// The constraint language's patterns.
struct ConstraintSyntax {
  // "A - B", both versions captured.
  RE2 range{"\\s*(" + VersionPattern(false) + ")\\s+-\\s+(" + VersionPattern(false) + ")\\s*"};
  // One operator and version, found anywhere.
  RE2 term{TermPattern()};
  // Exactly one term: the operator, then the version's groups.
  RE2 single{"\\s*(" + std::string(kOperator) + ")\\s*" + VersionPattern(true) + "\\s*"};
  // Terms separated by spaces or a comma.
  RE2 group{"\\s*" + TermPattern() + "\\s*(?:(?:\\s+|,\\s*)" + TermPattern() + "\\s*)*"};
};

// The patterns, compiled once.
const ConstraintSyntax& Syntax() {
  static const ConstraintSyntax syntax;
  return syntax;
}

// A wildcard number.
bool IsWild(std::string_view part) { return part == "x" || part == "X" || part == "*"; }

// Rewrites each hyphen range "A - B" into ">= A, <= B ": the ranges are
// found on the original text, and each found text's first occurrence in
// the text so far is replaced (which may lie elsewhere, as there). The
// searches are charged as work.
Result<std::string> RewriteRanges(Call& call, const std::string& text) {
  const RE2& re = Syntax().range;
  std::vector<std::pair<std::string, std::string>> found;
  re2::StringPiece input(text);
  re2::StringPiece m[3];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, m, 3)) {
    found.emplace_back(std::string(m[0].data(), m[0].size()),
                       ">= " + std::string(m[1].data(), m[1].size()) +
                           ", <= " + std::string(m[2].data(), m[2].size()) + " ");
    pos = m[0].data() - text.data() + m[0].size();
  }
  std::string out = text;
  for (const auto& [from, to] : found) {
    size_t at = out.find(from);
    Status st = call.Charge(at == std::string::npos ? out.size() : at + from.size());
    if (!st.ok()) return st;
    if (at != std::string::npos) out.replace(at, from.size(), to);
  }
  return out;
}

// One operator and version, as the term pattern found them.
std::optional<Constraint> ParseTerm(std::string_view term) {
  re2::StringPiece op_text, whole, major, minor, patch, pre;
  if (!RE2::FullMatch(re2::StringPiece(term.data(), term.size()), Syntax().single, &op_text, &whole,
                      &major, &minor, &patch, &pre)) {
    return std::nullopt;
  }
  Constraint c;
  c.op = op_text.as_string();
  std::string text;
  if (IsWild(major.as_string())) {
    text = "0.0.0";
    c.dirty = true;
  } else if (minor.empty() || IsWild(minor.substr(1).as_string())) {
    text = major.as_string() + ".0.0";
    c.dirty = c.minor_dirty = true;
  } else if (patch.empty() || IsWild(patch.substr(1).as_string())) {
    text = major.as_string() + minor.as_string() + ".0";
    c.dirty = c.patch_dirty = true;
  }
  if (c.dirty) {
    text += pre.as_string();
  } else {
    text = whole.as_string();
  }
  auto v = ParseVersion(text);
  if (!v) return std::nullopt;
  c.v = std::move(*v);
  return c;
}

// True when `v` satisfies `k`.
bool Check(const Constraint& k, const Version& v) {
  const Version& c = k.v;
  const std::string& op = k.op;
  // A pre-release only satisfies constraints that name one ("!=" judges
  // that only for a wildcard).
  if (!v.pre.empty() && c.pre.empty() && (op != "!=" || k.dirty)) return false;
  int cmp = Compare(v, c);
  if (op == "!=") {
    if (k.dirty) {
      if (v.major != c.major) return true;
      if (k.minor_dirty) return false;
      if (v.minor != c.minor) return true;
      if (k.patch_dirty) {
        return (!v.pre.empty() || !c.pre.empty()) && ComparePre(v.pre, c.pre) != 0;
      }
      if (v.patch != c.patch) return true;
    }
    return cmp != 0;
  }
  auto tilde = [&] {
    if (cmp < 0) return false;
    if (c.major == 0 && c.minor == 0 && c.patch == 0 && !k.minor_dirty && !k.patch_dirty) {
      return true;
    }
    if (v.major != c.major) return false;
    return v.minor == c.minor || k.minor_dirty;
  };
  if (op.empty() || op == "=") return k.dirty ? tilde() : cmp == 0;
  if (op == "~" || op == "~>") return tilde();
  if (op == ">") {
    if (!k.dirty) return cmp > 0;
    if (v.major != c.major) return v.major > c.major;
    if (k.minor_dirty) return false;
    if (k.patch_dirty) return v.minor > c.minor;
    return cmp > 0;
  }
  if (op == "<") return cmp < 0;
  if (op == ">=" || op == "=>") return cmp >= 0;
  if (op == "<=" || op == "=<") {
    if (!k.dirty) return cmp <= 0;
    if (v.major > c.major) return false;
    return !(v.major == c.major && v.minor > c.minor && !k.minor_dirty);
  }
  if (op == "^") {
    if (cmp < 0) return false;
    if (c.major > 0 || k.minor_dirty) return v.major == c.major;
    if (v.major > 0) return false;
    if (c.minor > 0 || k.patch_dirty) return v.minor == c.minor;
    if (v.minor > 0) return false;
    return v.patch == c.patch;
  }
  return false;
}

// A constraint: "||"-separated groups, each of terms that must all hold.
Result<std::vector<std::vector<Constraint>>> ParseConstraint(Call& call,
                                                             const std::string& original) {
  auto rewritten = RewriteRanges(call, original);
  if (!rewritten.ok()) return rewritten.status();
  const std::string& text = *rewritten;
  const ConstraintSyntax& syntax = Syntax();
  std::vector<std::vector<Constraint>> groups;
  size_t start = 0;
  while (true) {
    size_t bar = text.find("||", start);
    std::string_view part = std::string_view(text).substr(
        start, bar == std::string::npos ? std::string::npos : bar - start);
    re2::StringPiece input(part.data(), part.size());
    if (!RE2::FullMatch(input, syntax.group)) {
      return Status::Error("improper constraint: " + std::string(part));
    }
    std::vector<Constraint> terms;
    re2::StringPiece m;
    size_t pos = 0;
    while (pos < part.size() &&
           syntax.term.Match(input, pos, part.size(), RE2::UNANCHORED, &m, 1)) {
      auto term = ParseTerm(std::string_view(m.data(), m.size()));
      if (!term) return Status::Error("improper constraint: " + std::string(m.data(), m.size()));
      terms.push_back(std::move(*term));
      pos = m.data() - part.data() + m.size();
    }
    groups.push_back(std::move(terms));
    if (bar == std::string::npos) break;
    start = bar + 2;
  }
  return groups;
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
  std::vector<std::pair<std::string, Value>> StructFields() const override {
    return {{"major", Value::Uint64(v_.major)},   {"minor", Value::Uint64(v_.minor)},
            {"patch", Value::Uint64(v_.patch)},   {"pre", Value::String(v_.pre)},
            {"metadata", Value::String(v_.meta)}, {"original", Value::String(v_.original)}};
  }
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
    auto v = ParseVersion(c.args[0].str());
    if (!v) return Status::Error("Invalid Semantic Version");
    return Value::FromObject(std::make_shared<VersionObject>(*v, true));
  });
  Def(m, "semverCompare", {P::kString, P::kString}, [](Call& c) -> Result<Value> {
    auto groups = ParseConstraint(c, c.args[0].str());
    if (!groups.ok()) return groups.status();
    auto v = ParseVersion(c.args[1].str());
    if (!v) return Status::Error("Invalid Semantic Version");
    for (const auto& g : *groups) {
      bool all = true;
      for (const auto& k : g) all = all && Check(k, *v);
      if (all) return Value::Bool(true);
    }
    return Value::Bool(false);
  });
}

}  // namespace platform::template_::internal_
