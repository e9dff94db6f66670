/*
 * Turns template text into a reusable object and runs it over JSON data. Parsing checks the text's
 * size, fills a tree set and keeps it with the limits; execution wraps the data as dot and passes
 * set, name and limits to the executor.
 */
#include "platform/template/template.h"

#include "platform/template/exec.h"
#include "platform/template/funcs.h"
#include "platform/template/node.h"
#include "platform/template/parser.h"
#include "platform/template/value.h"

namespace platform::template_ {

Result<Template> Template::Parse(std::string_view name, std::string_view text,
                                 const Limits& limits) {
  // Checked before any tree is built; a text of exactly the limit passes.
  if (text.size() > limits.max_template_bytes) {
    return Status::Error("template: " + std::string(name) + ": the text's " +
                         std::to_string(text.size()) + " bytes exceed the limit of " +
                         std::to_string(limits.max_template_bytes) + " bytes");
  }
  auto set = std::make_shared<internal_::TreeSet>();
  const auto& funcs = internal_::Functions();
  std::function<bool(std::string_view)> has = [&funcs](std::string_view fn) {
    return funcs.find(fn) != funcs.end();
  };
  Status s = internal_::Parse(name, text, has, limits, *set);
  // A partly filled set is dropped here and never reaches the caller.
  if (!s.ok()) return s;
  // Copies of the Template share this one set, which is const from here on.
  return Template(std::string(name), std::move(set), limits);
}

Result<std::string> Template::Execute(const nlohmann::json& data) const {
  return ExecuteTemplate(name_, data);
}

Result<std::string> Template::ExecuteTemplate(std::string_view name,
                                              const nlohmann::json& data) const {
  // Null data is no data at all: dot is the invalid value, as a nil
  // interface is in the reference language.
  Value dot = data.is_null() ? Value() : Value::FromJSON(data);
  return internal_::Execute(*set_, std::string(name), dot, limits_);
}

}  // namespace platform::template_
