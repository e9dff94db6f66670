#ifndef PLATFORM_HTTPRULE_PATTERN_H_
#define PLATFORM_HTTPRULE_PATTERN_H_

// Route patterns of HTTP bindings in the gRPC-to-HTTP gateway form
// ("/v1alpha1/features/{full_name.name}"): literal segments, single-segment
// variables bound to request fields, and "*" wildcards. A colon inside the
// last segment stays part of that segment (no custom verbs), so a bound name
// may contain a colon.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"

namespace platform::httprule {

class Pattern {
 public:
  // Compiles `route`; fails on an empty or malformed template.
  static Result<Pattern> Compile(std::string_view route);

  // The request-field bindings when `path` matches, else nullopt.
  std::optional<std::map<std::string, std::string>> Match(std::string_view path) const;

  // The request fields bound from the path, in order; a gateway keeps them
  // out of the query-parameter filter.
  std::vector<std::string> BoundFields() const;

  const std::string& route() const { return route_; }

 private:
  struct Segment {
    enum Kind { kLiteral, kWildcard, kVariable } kind;
    std::string text;  // the literal, or the variable's field path
  };

  std::string route_;
  std::vector<Segment> segments_;
};

// Compiles a route that is fixed in the program; a failure ends the process
// with "Pattern initialization failed: <error>", as a broken built-in route
// is a programming error.
Pattern MustCompile(std::string_view route);

}  // namespace platform::httprule

#endif  // PLATFORM_HTTPRULE_PATTERN_H_
