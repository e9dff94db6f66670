#ifndef PLATFORM_TEMPLATE_NODE_H_
#define PLATFORM_TEMPLATE_NODE_H_

// The parse tree of a template. One node type with the fields every kind
// needs keeps the parser and the executor short; `String` gives the text an
// error shows after "at <…>".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::template_::internal_ {

enum class NodeType {
  kList,
  kText,
  kAction,
  kIf,
  kRange,
  kWith,
  kTemplate,
  kBreak,
  kContinue,
  kPipe,
  kCommand,
  kField,
  kChain,
  kIdentifier,
  kVariable,
  kDot,
  kNil,
  kBool,
  kNumber,
  kString,
  // Parser-internal markers of {{end}} and {{else}}.
  kEnd,
  kElse,
};

struct Node {
  NodeType type;
  size_t pos = 0;
  // Text, identifier, template name, unquoted string, or a number's text.
  std::string text;
  // Field names (kField, kChain) or a variable and its fields (kVariable).
  std::vector<std::string> idents;
  // List items, a pipe's commands, a command's arguments.
  std::vector<std::unique_ptr<Node>> children;
  // A pipe's declared variables.
  std::vector<std::unique_ptr<Node>> decl;
  bool is_assign = false;
  // Control structures and template calls.
  std::unique_ptr<Node> pipe, list, else_list;
  // A chain's operand.
  std::unique_ptr<Node> operand;
  // Literals.
  bool bool_value = false;
  bool is_int = false, is_uint = false, is_float = false, is_char = false;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double float_value = 0;
  std::string quoted;  // a string literal as written

  // The node as template source.
  std::string String() const;
};

using NodePtr = std::unique_ptr<Node>;

// One named template: its tree and the text it was parsed from.
struct Tree {
  std::string name;
  std::string parse_name;  // the name given to Parse, used in locations
  std::shared_ptr<const std::string> text;
  NodePtr root;
};

// Every template of one parse, by name.
struct TreeSet {
  std::map<std::string, std::shared_ptr<const Tree>> trees;
};

// "name:line:col" of a position, as execution errors show it.
std::string Location(const Tree& tree, size_t pos);
// The 1-based line of a position.
int LineOf(const std::string& text, size_t pos);

}  // namespace platform::template_::internal_

#endif  // PLATFORM_TEMPLATE_NODE_H_
