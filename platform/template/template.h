#ifndef PLATFORM_TEMPLATE_TEMPLATE_H_
#define PLATFORM_TEMPLATE_TEMPLATE_H_

// A text-template engine with the action language of Go's text/template:
// text and {{actions}} with trim markers and comments, pipelines and
// variables, if/with/range (with else, break, continue), define/template/
// block, the language's built-ins, and a library of string, conversion,
// list, dictionary, maths, encoding, hashing, regular-expression,
// semantic-version, certificate, path, URL and date functions. Functions
// that read the clock, the local zone, the environment or a host name, or
// return random values, are not defined: a template that calls one fails
// to parse.
//
//   auto t = Template::Parse("overlay", text);
//   if (!t.ok()) return t.status();
//   Result<std::string> out = t->Execute(data);
//
// Templates come from outside: the sizes of everything they build are
// bounded (limits.h), and going over is an error.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/status/status.h"
#include "platform/template/limits.h"

namespace platform::template_ {

namespace internal_ {
struct TreeSet;
}  // namespace internal_

class Template {
 public:
  // Parses `text` as the template `name` together with the templates it
  // defines. Errors read "template: NAME:LINE: …".
  static Result<Template> Parse(std::string_view name, std::string_view text,
                                const Limits& limits = Limits());

  // Runs the template with `data` as dot. JSON integers are int64 values,
  // other numbers float64, objects maps ranged in key order; null data is
  // no value at all (`{{.a}}` prints "<no value>"). Errors read
  // "template: NAME:LINE:COL: executing \"NAME\" at <…>: …".
  Result<std::string> Execute(const nlohmann::json& data) const;
  // Runs the defined template `name` instead of the main one.
  Result<std::string> ExecuteTemplate(std::string_view name, const nlohmann::json& data) const;

  const std::string& name() const { return name_; }

 private:
  Template(std::string name, std::shared_ptr<const internal_::TreeSet> set, Limits limits)
      : name_(std::move(name)), set_(std::move(set)), limits_(limits) {}

  std::string name_;
  std::shared_ptr<const internal_::TreeSet> set_;
  Limits limits_;
};

}  // namespace platform::template_

#endif  // PLATFORM_TEMPLATE_TEMPLATE_H_
