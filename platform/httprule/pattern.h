#ifndef PLATFORM_HTTPRULE_PATTERN_H_
#define PLATFORM_HTTPRULE_PATTERN_H_

// Compiled route patterns of HTTP bindings. A pattern is compiled from its
// definition: a version, an operation list read as (code, operand) pairs
// over a string pool, a verb and the final-colon option. Matching walks the
// request path's segments with the operations; the verb, when the pattern
// has one, is the ":verb" suffix of the last segment. Without a verb a colon
// in the last segment is an ordinary character (so a bound name may hold a
// colon) unless the final-colon option makes every such suffix a verb.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status/status.h"

namespace platform::httprule {

// The operation codes a pattern may use.
enum class OpCode : int {
  // Take the next path segment as a value (operand unused).
  kAnySegment = 1,
  // Take the next path segment as a value; it must equal pool[operand].
  kLiteral = 2,
  // Replace the last `operand` values by their join with "/".
  kJoin = 4,
  // Remove the last value and bind it to the field path pool[operand].
  kBind = 5,
};

// The only pattern version there is.
inline constexpr int kPatternVersion = 1;

// What a pattern is compiled from.
struct PatternDef {
  int version = kPatternVersion;
  // Flat (code, operand) pairs.
  std::vector<int> ops;
  // Literal segments and bound field paths, indexed by the operands.
  std::vector<std::string> pool;
  // Empty when the route has no verb.
  std::string verb;
  // Whether a colon suffix of the last segment is always a verb.
  bool final_colon = false;

  bool operator==(const PatternDef&) const = default;
};

// The definition of a built-in route: version 1, final-colon option off.
inline PatternDef RouteDef(std::vector<int> ops, std::vector<std::string> pool,
                           std::string verb = "") {
  return {kPatternVersion, std::move(ops), std::move(pool), std::move(verb), false};
}

class Pattern {
 public:
  // Compiles `def`; refuses another version, an odd or unknown operation,
  // and operands outside the pool or beyond the values taken so far.
  static Result<Pattern> Compile(PatternDef def);

  // Derives the definition of `route` (see template.h) and compiles it.
  static Result<Pattern> FromTemplate(std::string_view route);

  // The request-field bindings when `path` matches, else nullopt.
  std::optional<std::map<std::string, std::string>> Match(std::string_view path) const;

  // The request fields bound from the path, in operation order.
  std::vector<std::string> BoundFields() const;

  // The path template the pattern stands for, e.g.
  // "/v1alpha1/clusters/{full_name.name}" or "/v1alpha1/clusters:apply".
  std::string Template() const;

  const PatternDef& def() const { return def_; }

 private:
  struct Op {
    OpCode code;
    int operand;
  };

  PatternDef def_;
  std::vector<Op> ops_;
};

// Compiles a pattern that is fixed in the program. A failure is a
// programming error: it prints "Pattern initialization failed: <error>" and
// ends the process with status 1.
Pattern MustCompile(PatternDef def);
// The same for a path template.
Pattern MustCompile(std::string_view route);

}  // namespace platform::httprule

#endif  // PLATFORM_HTTPRULE_PATTERN_H_
