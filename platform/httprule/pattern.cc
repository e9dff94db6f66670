/*
 * Runs route patterns as small stack programs. Compile checks a definition once by tracking how
 * many values would be on the stack, which lets Match and Template run the operations without
 * checking them again. Match pushes path segments, joins them and binds them to field names;
 * Template runs the same operations on placeholders to rebuild the route text. MustCompile is the
 * variant for routes that have to be valid, and ends the process when one is not.
 */
#include "platform/httprule/pattern.h"

#include <cstdio>
#include <cstdlib>

#include "platform/httprule/template.h"

namespace platform::httprule {
namespace {

// Expects a leading '/', which it skips. Empty segments are kept: "/" gives one empty entry and
// "/a/" gives "a" and "", so the result has an entry for any non-empty path. The views point into
// path.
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

std::string Join(const std::vector<std::string>& parts, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

// Replaces the last `n` entries of `values` by their join with "/".
void JoinLast(std::vector<std::string>& values, size_t n) {
  // Needs n to be at most the number of values, which Compile ensures for every join.
  const size_t from = values.size() - n;
  std::string joined = Join(values, from, "/");
  values.resize(from);
  values.push_back(std::move(joined));
}

}  // namespace

// Follows the stack depth without any path. Values left over at the end are allowed, since
// literals outside a field are never bound.
Result<Pattern> Pattern::Compile(PatternDef def) {
  auto fail = [](const std::string& why) { return Status::Error("invalid route pattern: " + why); };
  if (def.version != kPatternVersion) {
    return fail("unsupported version " + std::to_string(def.version));
  }
  // Operations come as code and operand pairs; an odd length would make the loop read past the
  // end.
  if (def.ops.size() % 2 != 0) return fail("operation list of odd length");
  const auto in_pool = [&](int i) { return i >= 0 && static_cast<size_t>(i) < def.pool.size(); };
  Pattern p;
  // Values taken from the path and not yet joined or bound.
  int depth = 0;
  for (size_t i = 0; i < def.ops.size(); i += 2) {
    const int code = def.ops[i];
    const int operand = def.ops[i + 1];
    const std::string at = " at operation " + std::to_string(i / 2);
    switch (static_cast<OpCode>(code)) {
      case OpCode::kAnySegment:
        ++depth;
        break;
      case OpCode::kLiteral:
        if (!in_pool(operand)) return fail("literal outside the pool" + at);
        ++depth;
        break;
      case OpCode::kJoin:
        if (operand < 1 || operand > depth) return fail("join of unavailable values" + at);
        // A join takes operand values and leaves one: at depth 3, joining 2 leaves 2.
        depth -= operand - 1;
        break;
      case OpCode::kBind:
        if (!in_pool(operand)) return fail("field path outside the pool" + at);
        if (depth < 1) return fail("bind without a value" + at);
        --depth;
        break;
      // Codes arrive as plain integers, so the cast can yield a value that is no enumerator.
      default:
        return fail("unknown operation code " + std::to_string(code) + at);
    }
    p.ops_.push_back({static_cast<OpCode>(code), operand});
  }
  // Moved only now, because the loop and in_pool still read def.
  p.def_ = std::move(def);
  return p;
}

Result<Pattern> Pattern::FromTemplate(std::string_view route) {
  auto def = DeriveFromTemplate(route);
  if (!def.ok()) return def.status();
  return Compile(std::move(def).value());
}

// An empty map means a match without fields, whereas nullopt means no match.
std::optional<std::map<std::string, std::string>> Pattern::Match(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto parts = SplitPath(path);
  std::string_view& last = parts.back();
  if (!def_.verb.empty()) {
    const std::string suffix = ":" + def_.verb;
    // The <= demands text before the verb: with verb "cancel", "7:cancel" matches and leaves "7",
    // but ":cancel" alone does not.
    if (last.size() <= suffix.size() || last.substr(last.size() - suffix.size()) != suffix) {
      return std::nullopt;
    }
    // last refers to the entry in parts, so the loop below sees the shortened segment.
    last.remove_suffix(suffix.size());
  } else if (def_.final_colon && last.find(':') != std::string_view::npos) {
    return std::nullopt;  // a verb this pattern does not have
  }

  std::vector<std::string> values;
  std::map<std::string, std::string> bound;
  size_t next = 0;
  for (const Op& op : ops_) {
    switch (op.code) {
      case OpCode::kAnySegment:
      case OpCode::kLiteral:
        // Empty segments match nothing, so a doubled or trailing slash fails.
        if (next == parts.size() || parts[next].empty()) return std::nullopt;
        if (op.code == OpCode::kLiteral && parts[next] != def_.pool[op.operand]) {
          return std::nullopt;
        }
        values.emplace_back(parts[next++]);
        break;
      case OpCode::kJoin:
        JoinLast(values, op.operand);
        break;
      case OpCode::kBind:
        // A field bound twice keeps the later value.
        bound[def_.pool[op.operand]] = std::move(values.back());
        values.pop_back();
        break;
    }
  }
  // The path has more segments than the pattern consumes.
  if (next != parts.size()) return std::nullopt;
  return bound;
}

// Lists fields in binding order and keeps repeats.
std::vector<std::string> Pattern::BoundFields() const {
  std::vector<std::string> out;
  for (const Op& op : ops_) {
    if (op.code == OpCode::kBind) out.push_back(def_.pool[op.operand]);
  }
  return out;
}

std::string Pattern::Template() const {
  std::vector<std::string> segments;
  for (const Op& op : ops_) {
    switch (op.code) {
      case OpCode::kAnySegment:
        segments.emplace_back("*");
        break;
      case OpCode::kLiteral:
        segments.push_back(def_.pool[op.operand]);
        break;
      case OpCode::kJoin:
        JoinLast(segments, op.operand);
        break;
      case OpCode::kBind: {
        std::string& top = segments.back();
        top = top == "*" ? "{" + def_.pool[op.operand] + "}"
                         : "{" + def_.pool[op.operand] + "=" + top + "}";
        break;
      }
    }
  }
  // Appended, not "/" + temporary, which GCC 12 misreads in release builds.
  std::string out(1, '/');
  out += Join(segments, 0, "/");
  if (!def_.verb.empty()) out += ":" + def_.verb;
  return out;
}

namespace {

// Marked noreturn, so both MustCompile overloads can take the value straight after their check.
[[noreturn]] void InitializationFailed(const Status& error) {
  std::fprintf(stderr, "Pattern initialization failed: %s\n", error.message().c_str());
  std::exit(1);
}

}  // namespace

Pattern MustCompile(PatternDef def) {
  auto p = Pattern::Compile(std::move(def));
  if (!p.ok()) InitializationFailed(p.status());
  return std::move(p).value();
}

Pattern MustCompile(std::string_view route) {
  auto p = Pattern::FromTemplate(route);
  if (!p.ok()) InitializationFailed(p.status());
  return std::move(p).value();
}

}  // namespace platform::httprule
