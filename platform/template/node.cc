/*
 * Turns parse-tree nodes back into template source, and byte offsets into the places error
 * messages show. `Node::String` switches on the node type and recurses through children, pipes and
 * lists, with helpers for the shapes several types share. The text is rebuilt from the tree, so
 * spacing inside actions comes out in one standard form and not as it was written.
 */
#include "platform/template/node.h"

namespace platform::template_::internal_ {

namespace {

std::string Join(const std::vector<std::unique_ptr<Node>>& nodes, const char* sep) {
  std::string out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += sep;
    out += nodes[i]->String();
  }
  return out;
}

// The text built by appending: g++ 12 warns wrongly (-Wrestrict) about
// chains of + that start with a literal.
std::string Control(const char* name, const Node& n) {
  std::string out = "{{";
  out += name;
  out += ' ';
  out += n.pipe->String();
  out += "}}";
  out += n.list->String();
  // An `{{else if}}` is held as an else list with an if inside, so it prints as `{{else}}{{if
  // …}}…{{end}}{{end}}`.
  if (n.else_list) {
    out += "{{else}}";
    out += n.else_list->String();
  }
  out += "{{end}}";
  return out;
}

std::string Wrapped(const char* open, const std::string& s, const char* close) {
  std::string out = open;
  out += s;
  out += close;
  return out;
}

}  // namespace

std::string Node::String() const {
  switch (type) {
    case NodeType::kList:
      return Join(children, "");
    case NodeType::kText:
      return text;
    case NodeType::kAction:
      return Wrapped("{{", pipe->String(), "}}");
    case NodeType::kIf:
      return Control("if", *this);
    case NodeType::kRange:
      return Control("range", *this);
    case NodeType::kWith:
      return Control("with", *this);
    case NodeType::kTemplate: {
      std::string out = "{{template ";
      out += quoted;
      if (pipe) {
        out += ' ';
        out += pipe->String();
      }
      out += "}}";
      return out;
    }
    case NodeType::kBreak:
      return "{{break}}";
    case NodeType::kContinue:
      return "{{continue}}";
    case NodeType::kPipe: {
      std::string out;
      if (!decl.empty()) out = Join(decl, ", ") + (is_assign ? " = " : " := ");
      return out + Join(children, " | ");
    }
    case NodeType::kCommand: {
      std::string out;
      for (size_t i = 0; i < children.size(); ++i) {
        if (i > 0) out += ' ';
        // Parentheses have no node of their own: a pipe among the arguments stands for them.
        // Without this, `f (g 1)` would print as `f g 1`.
        if (children[i]->type == NodeType::kPipe) {
          out += Wrapped("(", children[i]->String(), ")");
        } else {
          out += children[i]->String();
        }
      }
      return out;
    }
    case NodeType::kField: {
      std::string out;
      for (const auto& f : idents) {
        out += '.';
        out += f;
      }
      return out;
    }
    case NodeType::kChain: {
      std::string out = operand->type == NodeType::kPipe ? Wrapped("(", operand->String(), ")")
                                                         : operand->String();
      for (const auto& f : idents) {
        out += '.';
        out += f;
      }
      return out;
    }
    case NodeType::kVariable: {
      std::string out;
      // The first entry is the variable with its `$`, so dots go before the later ones: "$x", "A"
      // gives `$x.A`.
      for (size_t i = 0; i < idents.size(); ++i) {
        if (i > 0) out += '.';
        out += idents[i];
      }
      return out;
    }
    case NodeType::kIdentifier:
    case NodeType::kNumber:
      return text;
    case NodeType::kDot:
      return ".";
    case NodeType::kNil:
      return "nil";
    case NodeType::kBool:
      return bool_value ? "true" : "false";
    case NodeType::kString:
      return quoted;
    case NodeType::kEnd:
      return "{{end}}";
    case NodeType::kElse:
      return "{{else}}";
  }
  return "";
}

int LineOf(const std::string& text, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') ++line;
  }
  return line;
}

std::string Location(const Tree& tree, size_t pos) {
  const std::string& text = *tree.text;
  if (pos > text.size()) pos = text.size();
  size_t line_start = 0;
  // Searching back from pos - 1 keeps a position on a newline in the line that newline ends. At 0
  // the subtraction would wrap.
  if (pos > 0) {
    size_t nl = text.rfind('\n', pos - 1);
    if (nl != std::string::npos) line_start = nl + 1;
  }
  // Columns are bytes counted from 0, lines count from 1: offset 4 in "ab\ncd" gives 2:1.
  size_t col = pos - line_start;
  return tree.parse_name + ":" + std::to_string(LineOf(text, pos)) + ":" + std::to_string(col);
}

}  // namespace platform::template_::internal_
