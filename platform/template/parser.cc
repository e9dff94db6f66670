/*
 * Builds the parse trees of one template text by recursive descent over a token stream with a
 * small look-back window. `Run` reads the top level and hands each action down through control
 * structures, pipelines, commands and operands to single terms; finished bodies go through `Add`
 * into the tree set. Functions and variables are checked while parsing, so the order in which
 * scopes are opened and cut back matters. The first error is thrown as `ParseError` and ends the
 * whole parse, which is why the state saved along the way is not restored on failure. `Parse`
 * works on a copy of the set and stores it back on success alone.
 */
#include "platform/template/parser.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/template/format.h"
#include "platform/template/funcs.h"
#include "platform/template/lexer.h"

namespace platform::template_::internal_ {

namespace {

// Thrown by the parser on the first error; caught in Parse.
struct ParseError {
  std::string message;
};

// The digit's value, or -1. Decimal and octal callers can use it too, provided they compare the
// result with their base, as ParseInteger does.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A \x or octal escape: a raw byte in a string, a code point in a
// character constant.
bool ByteEscape(int64_t v, char quote, std::string& out, int64_t& rune) {
  // '\xff' in a character constant is the code point U+00FF, so `rune` is 255 and two bytes are
  // appended; in a string the same escape appends the single byte 0xFF.
  if (quote == '\'') {
    rune = v;
    Utf8Append(out, static_cast<int32_t>(v));
    return true;
  }
  out += static_cast<char>(v);
  rune = -1;
  return true;
}

// One escape or character of a quoted literal starting at s[i]; appends its
// bytes to `out` and stores the code point in `rune` (-1 for a raw byte).
bool UnquoteChar(std::string_view s, size_t& i, char quote, std::string& out, int64_t& rune) {
  if (i >= s.size()) return false;
  char c = s[i];
  // An unescaped quote ends the literal, so it can't be a character of it. This also rejects the
  // empty constant ''.
  if (c == quote && quote != 0) return false;
  if (c != '\\') {
    size_t n;
    int32_t r = Utf8Decode(s, i, &n);
    // The length tells a bad byte from a real U+FFFD in the text, which takes three bytes and is
    // copied as it is below.
    if (n == 1 && r == 0xFFFD) {
      // A byte that is not UTF-8 is read as U+FFFD; only an escape makes
      // a raw byte.
      Utf8Append(out, r);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
    rune = r;
    return true;
  }
  if (++i >= s.size()) return false;
  c = s[i++];
  switch (c) {
    case 'a':
      rune = '\a';
      break;
    case 'b':
      rune = '\b';
      break;
    case 'f':
      rune = '\f';
      break;
    case 'n':
      rune = '\n';
      break;
    case 'r':
      rune = '\r';
      break;
    case 't':
      rune = '\t';
      break;
    case 'v':
      rune = '\v';
      break;
    case '\\':
      rune = '\\';
      break;
    case '\'':
    case '"':
      // Each literal may escape its own quote and not the other: \' is an error in a string, \" in
      // a character constant.
      if (c != quote) return false;
      rune = c;
      break;
    case 'x':
    case 'u':
    case 'U': {
      int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      // The digit count is exact, 2, 4 or 8, so a literal that ends early fails here before s[i +
      // k] could read past it.
      if (i + n > s.size()) return false;
      int64_t v = 0;
      for (int k = 0; k < n; ++k) {
        int d = HexDigit(s[i + k]);
        if (d < 0) return false;
        v = v * 16 + d;
      }
      i += n;
      if (c == 'x') return ByteEscape(v, quote, out, rune);
      // Surrogates and values above U+10FFFF are not code points that UTF-8 can carry.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      rune = v;
      break;
    }
    default: {
      // Octal escapes take exactly three digits, the first already read: \101 goes 1, 8, 65, which
      // is 'A'. \400 would be 256 and fails the byte check below.
      if (c < '0' || c > '7' || i + 2 > s.size()) return false;
      int64_t v = c - '0';
      for (int k = 0; k < 2; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '7') return false;
        v = v * 8 + (d - '0');
      }
      i += 2;
      if (v > 255) return false;
      return ByteEscape(v, quote, out, rune);
    }
  }
  Utf8Append(out, static_cast<int32_t>(rune));
  return true;
}

// Parses an integer literal as strconv with base 0 does (sign allowed only
// when `sign` is set): a base prefix only before at least one more
// character, a leading 0 for octal, underscores only between digits.
bool ParseInteger(std::string_view t, bool sign, bool& negative, uint64_t& mag) {
  negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    if (!sign) return false;
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return false;
  // Kept with its base prefix, since whether an underscore is well placed depends on the prefix,
  // which is cut off `t` below.
  const std::string_view unsigned_text = t;
  int base = 10;
  if (t[0] == '0') {
    // With fewer than three characters there is no prefix: "0x" is read as octal and fails on the
    // 'x'. A lone "0" leaves no digits after the cut and gives 0.
    char p = t.size() >= 3 ? t[1] : '\0';
    base = p == 'x' || p == 'X' ? 16 : p == 'b' || p == 'B' ? 2 : 8;
    t.remove_prefix(p == 'x' || p == 'X' || p == 'b' || p == 'B' || p == 'o' || p == 'O' ? 2 : 1);
  }
  mag = 0;
  bool underscores = false;
  for (char c : t) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = HexDigit(c);
    if (d < 0 || d >= base) return false;
    // Tests before multiplying, so that mag * base + d can't wrap. On a false return `mag` may be
    // unset or hold part of the number.
    if (mag > (UINT64_MAX - d) / base) return false;
    mag = mag * base + d;
  }
  return !underscores || UnderscoresOK(unsigned_text);
}

bool ContainsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// The variables in scope, innermost last, with a count by name so that a
// lookup costs the same however many are declared.
class Scope {
 public:
  // "$" is in scope from the start, so a new body can refer to it without a declaration.
  Scope() { Push("$"); }
  size_t size() const { return names_.size(); }
  // A name may be pushed again by an inner declaration. The count then reads 2, and dropping the
  // inner one leaves the outer visible.
  void Push(const std::string& name) {
    names_.push_back(name);
    ++count_[name];
  }
  // Drops the variables declared after the first `n`.
  void Truncate(size_t n) {
    for (; names_.size() > n; names_.pop_back()) {
      auto it = count_.find(names_.back());
      // `Has` tests for presence, not for a count above zero, so an entry has to go when its count
      // reaches 0.
      if (--it->second == 0) count_.erase(it);
    }
  }
  bool Has(const std::string& name) const { return count_.count(name) != 0; }

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, int> count_;
};

// Holds the state of one parse of one text. Name, limits and function lookup are kept as views or
// references, so they must outlive the parser; the text is shared with the trees it makes.
class Parser {
 public:
  Parser(std::string_view name, std::shared_ptr<const std::string> text,
         const std::function<bool(std::string_view)>& has_function, const Limits& limits,
         TreeSet& set)
      : name_(name),
        text_(std::move(text)),
        has_function_(has_function),
        limits_(limits),
        set_(set),
        lexer_(*text_) {}

  void Run() {
    vars_ = Scope();
    auto root = NewList(0);
    while (Peek().type != TokenType::kEOF) {
      if (Peek().type == TokenType::kLeftDelim) {
        // A define is recognized here alone, at the top level. The delimiter has to be consumed to
        // see the word after it, so other actions rewind to the mark and are read again by
        // TextOrAction.
        size_t mark = idx_;
        Next();
        if (NextNonSpace().type == TokenType::kDefine) {
          ParseDefinition();
          continue;
        }
        idx_ = mark;
      }
      NodePtr n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        Errorf("unexpected " + n->String());
      }
      root->children.push_back(std::move(n));
    }
    // The main body is added last, after the definitions in the text. If one of them has the same
    // name and real content, a blank main body leaves it in place.
    Add(std::string(name_), std::move(root));
  }

 private:
  [[noreturn]] void Errorf(const std::string& message) {
    // The line is that of the token last read or found bad, not of the next one. Backup doesn't
    // change `last_`, so an error after it still points at the token that was put back.
    int line = At(last_).line;
    throw ParseError{"template: " + std::string(name_) + ":" + std::to_string(line) + ": " +
                     message};
  }

  // A lexer error, with the line its action began on when that differs.
  [[noreturn]] void LexError(const Token& t) {
    std::string extra;
    int line = t.line;
    if (action_line_ != 0 && action_line_ != line) {
      extra = (t.text.size() >= 7 && t.text.compare(t.text.size() - 7, 7, " action") == 0)
                  ? " started at "
                  : " in action started at ";
      extra += std::string(name_) + ":" + std::to_string(action_line_);
    }
    Errorf(t.text + extra);
  }

  // The token at index `i` of the text's tokens; the last one (EOF or an
  // error) for any index past it.
  const Token& At(size_t i) {
    // Lexes just far enough to reach `i` and stops at EOF or an error, so reading on past the end
    // yields that last token again.
    while (!lexed_all_ && base_ + window_.size() <= i) {
      window_.push_back(lexer_.Next());
      lexed_all_ =
          window_.back().type == TokenType::kEOF || window_.back().type == TokenType::kError;
    }
    // An index whose token has been dropped falls back to the oldest one still held.
    i = std::max(i, base_) - base_;
    return window_[std::min(i, window_.size() - 1)];
  }
  const Token& Next() {
    last_ = idx_;
    // `t` survives the trimming below: it is the newest token read, and removing elements from the
    // front of a deque leaves references to the others valid.
    const Token& t = At(idx_++);
    if (t.type == TokenType::kError) LexError(t);
    // The parser looks back a few tokens at most: drop the older ones.
    while (idx_ - base_ > kLookBack && window_.size() > 1) {
      window_.pop_front();
      ++base_;
    }
    return t;
  }
  const Token& Peek() {
    const Token& t = At(idx_);
    if (t.type == TokenType::kError) {
      last_ = idx_;
      LexError(t);
    }
    return t;
  }
  // Steps back one token, spaces included. After NextNonSpace that is the token it returned, not
  // the spaces it skipped.
  void Backup() {
    if (idx_ > 0) --idx_;
  }
  const Token& NextNonSpace() {
    while (Peek().type == TokenType::kSpace) Next();
    return Next();
  }
  // Peeks at the token but consumes the spaces before it, so a caller that needs to return to them
  // must save `idx_` first.
  const Token& PeekNonSpace() {
    while (Peek().type == TokenType::kSpace) Next();
    return Peek();
  }
  const Token& Expect(TokenType type, const char* context) {
    const Token& t = NextNonSpace();
    if (t.type != type) Unexpected(t, context);
    return t;
  }
  [[noreturn]] void Unexpected(const Token& t, const std::string& context) {
    if (t.type == TokenType::kError) LexError(t);
    Errorf("unexpected " + Describe(t) + " in " + context);
  }

  // Nodes are made through here, so the count covers the whole text, with the end and else markers
  // that are later thrown away. A count equal to the limit still passes.
  NodePtr NewNode(NodeType type, size_t pos) {
    if (++nodes_ > limits_.max_parse_nodes) {
      Errorf("the template has more than " + std::to_string(limits_.max_parse_nodes) + " nodes");
    }
    auto n = std::make_unique<Node>();
    n->type = type;
    n->pos = pos;
    return n;
  }
  NodePtr NewList(size_t pos) { return NewNode(NodeType::kList, pos); }

  // One counter serves control structures, blocks and parentheses, and so bounds the parser's own
  // recursion however they are mixed. Each Enter needs its Leave on the normal path.
  void Enter(const char* what) {
    if (++depth_ > limits_.max_parse_depth) Errorf(std::string("max ") + what + " depth exceeded");
  }
  void Leave() { --depth_; }

  // Blank means no children, or nothing but text made of spaces, tabs and line ends. An action
  // counts as content even if it would print nothing.
  static bool IsEmptyTree(const Node& n) {
    for (const auto& c : n.children) {
      if (c->type != NodeType::kText) return false;
      for (char ch : c->text) {
        if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') return false;
      }
    }
    return true;
  }

  void Add(const std::string& name, NodePtr root) {
    bool empty = IsEmptyTree(*root);
    auto it = set_.trees.find(name);
    if (it != set_.trees.end()) {
      // Emptiness is looked at once per body: a name defined again and
      // again costs no more than its bodies.
      auto here = defined_here_.find(name);
      bool old_empty = here != defined_here_.end() ? here->second : IsEmptyTree(*it->second->root);
      // A blank old body can be replaced by anything. Over one with content, a blank new body is
      // dropped, while a new body with content replaces it or, within one text, is an error.
      if (!old_empty) {
        if (empty) return;
        // A later parse may replace a template; two bodies in one text may not.
        if (here != defined_here_.end()) {
          Errorf("template: multiple definition of template " + GoQuote(name));
        }
      }
    }
    auto tree = std::make_shared<Tree>();
    tree->name = name;
    tree->parse_name = std::string(name_);
    tree->text = text_;
    tree->root = std::move(root);
    set_.trees[name] = std::move(tree);
    defined_here_[name] = empty;
  }

  void ParseDefinition() {
    const char* context = "define clause";
    const Token& t = NextNonSpace();
    std::string name = TemplateName(t, context);
    Expect(TokenType::kRightDelim, context);
    // The body starts with just "$" and no open range, so variables of the text around the
    // definition are undefined inside it.
    auto saved_vars = std::exchange(vars_, Scope());
    int saved_range = std::exchange(range_depth_, 0);
    auto [root, end] = ItemList();
    if (end->type != NodeType::kEnd) Errorf("unexpected " + end->String() + " in " + context);
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    Add(name, std::move(root));
  }

  std::string TemplateName(const Token& t, const char* context) {
    if (t.type != TokenType::kString && t.type != TokenType::kRawString) Unexpected(t, context);
    std::string s;
    if (!Unquote(t.text, s)) Errorf("invalid syntax");
    return s;
  }

  // Reads up to the `{{end}}` or `{{else}}` that closes the list and returns that marker beside
  // it. The caller decides whether the marker is allowed; running out of text first is an error.
  std::pair<NodePtr, NodePtr> ItemList() {
    auto list = NewList(Peek().pos);
    while (PeekNonSpace().type != TokenType::kEOF) {
      NodePtr n = TextOrAction();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        return {std::move(list), std::move(n)};
      }
      list->children.push_back(std::move(n));
    }
    Errorf("unexpected EOF");
  }

  NodePtr TextOrAction() {
    const Token& t = NextNonSpace();
    if (t.type == TokenType::kText) {
      auto n = NewNode(NodeType::kText, t.pos);
      n->text = t.text;
      return n;
    }
    if (t.type == TokenType::kLeftDelim) {
      // Remembered for LexError, which names this line if the action breaks on a later one.
      action_line_ = t.line;
      NodePtr n = Action();
      action_line_ = 0;
      return n;
    }
    Unexpected(t, "input");
  }

  NodePtr Action() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case TokenType::kBlock:
        return BlockControl();
      case TokenType::kBreak:
        return BreakControl(t.pos, NodeType::kBreak, "{{break}}");
      case TokenType::kContinue:
        return BreakControl(t.pos, NodeType::kContinue, "{{continue}}");
      case TokenType::kElse:
        return ElseControl();
      case TokenType::kEnd: {
        size_t pos = t.pos;
        Expect(TokenType::kRightDelim, "end");
        return NewNode(NodeType::kEnd, pos);
      }
      case TokenType::kIf:
        return Control(NodeType::kIf, "if");
      case TokenType::kRange:
        return Control(NodeType::kRange, "range");
      case TokenType::kTemplate:
        return TemplateControl();
      case TokenType::kWith:
        return Control(NodeType::kWith, "with");
      default:
        break;
    }
    // Not a keyword handled above: the token is put back because Pipeline wants to read the action
    // from its first word.
    Backup();
    auto n = NewNode(NodeType::kAction, Peek().pos);
    n->pipe = Pipeline("command", TokenType::kRightDelim);
    return n;
  }

  NodePtr BreakControl(size_t pos, NodeType type, const char* name) {
    // Counts the ranges open in the current body alone; a define or block body starts again from
    // 0.
    if (range_depth_ == 0) Errorf(std::string(name) + " outside {{range}}");
    const Token& t = NextNonSpace();
    if (t.type != TokenType::kRightDelim) Unexpected(t, name);
    return NewNode(type, pos);
  }

  NodePtr ElseControl() {
    const Token& peek = PeekNonSpace();
    // "{{else if …}}" and "{{else with …}}" read as "{{else}}{{if …}}";
    // the keyword stays for the enclosing control to take.
    if (peek.type == TokenType::kIf || peek.type == TokenType::kWith) {
      return NewNode(NodeType::kElse, peek.pos);
    }
    const Token& t = Expect(TokenType::kRightDelim, "else");
    return NewNode(NodeType::kElse, t.pos);
  }

  NodePtr Control(NodeType type, const char* context) {
    Enter("nesting");
    // Taken before the header is parsed, so its variables stay in scope through the body and the
    // else part and are dropped at the end.
    size_t vars_mark = vars_.size();
    auto n = NewNode(type, 0);
    n->pipe = Pipeline(context, TokenType::kRightDelim);
    n->pos = n->pipe->pos;
    // Raised after the header and lowered before the else part: a `{{break}}` in a range's else
    // belongs to an outer range, or is an error if there is none.
    if (type == NodeType::kRange) ++range_depth_;
    auto [list, next] = ItemList();
    if (type == NodeType::kRange) --range_depth_;
    n->list = std::move(list);
    if (next->type == NodeType::kElse) {
      if (type == NodeType::kIf && Peek().type == TokenType::kIf) {
        Next();
        n->else_list = NewList(next->pos);
        // The nested Control consumes the one `{{end}}` that closes the chain, so none is looked
        // for here. It runs before this Leave, so each `{{else if}}` adds a level: at a depth
        // limit of 100, an if may have 99 of them.
        n->else_list->children.push_back(Control(NodeType::kIf, "if"));
      } else if (type == NodeType::kWith && Peek().type == TokenType::kWith) {
        Next();
        n->else_list = NewList(next->pos);
        n->else_list->children.push_back(Control(NodeType::kWith, "with"));
      } else {
        // A mismatched keyword, such as `{{else if}}` under a range, also comes here. It is still
        // unread, and ItemList rejects it as unexpected input.
        auto [else_list, end] = ItemList();
        if (end->type != NodeType::kEnd) Errorf("expected end; found " + end->String());
        n->else_list = std::move(else_list);
      }
    }
    vars_.Truncate(vars_mark);
    Leave();
    return n;
  }

  NodePtr TemplateControl() {
    const char* context = "template clause";
    const Token& t = NextNonSpace();
    size_t pos = t.pos;
    std::string quoted = t.text;
    std::string name = TemplateName(t, context);
    auto n = NewNode(NodeType::kTemplate, pos);
    n->text = name;
    // Quoted anew from the name, so a name written with backquotes is shown in double quotes.
    n->quoted = GoQuote(name);
    // The argument is optional: with a closing delimiter right after the name, `pipe` stays null.
    if (NextNonSpace().type != TokenType::kRightDelim) {
      Backup();
      n->pipe = Pipeline(context, TokenType::kRightDelim);
    }
    return n;
  }

  // Both defines a template and calls it: the body goes into the set under the name, and the
  // returned kTemplate node stands where the block was.
  NodePtr BlockControl() {
    const char* context = "block clause";
    const Token& t = NextNonSpace();
    size_t pos = t.pos;
    std::string name = TemplateName(t, context);
    auto n = NewNode(NodeType::kTemplate, pos);
    n->text = name;
    n->quoted = GoQuote(name);
    // Parsed before the scope is swapped, because the argument belongs to the surrounding template
    // and may use its variables. Unlike in a template call, it is required.
    n->pipe = Pipeline(context, TokenType::kRightDelim);
    auto saved_vars = std::exchange(vars_, Scope());
    int saved_range = std::exchange(range_depth_, 0);
    Enter("nesting");
    auto [root, end] = ItemList();
    Leave();
    if (end->type != NodeType::kEnd) Errorf("unexpected " + end->String() + " in " + context);
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    Add(name, std::move(root));
    return n;
  }

  NodePtr Pipeline(const std::string& context, TokenType end) {
    auto pipe = NewNode(NodeType::kPipe, PeekNonSpace().pos);
    // Reads leading declarations. In `$i, $v := .L` the comma sends the loop round once more and
    // the := ends it. A comma after a second variable, or outside a range header, is too many.
    while (PeekNonSpace().type == TokenType::kVariable) {
      size_t mark = idx_;
      const Token& v = Next();
      std::string var = v.text;
      size_t vpos = v.pos;
      const Token& after = PeekNonSpace();
      auto decl = [&] {
        auto n = NewNode(NodeType::kVariable, vpos);
        n->idents = {var};
        pipe->decl.push_back(std::move(n));
        // The name is in scope from here on. Nothing in Pipeline removes it, so later actions in
        // the same list can use it, until the enclosing Control truncates or the body ends.
        vars_.Push(var);
      };
      if (after.type == TokenType::kAssign || after.type == TokenType::kDeclare) {
        pipe->is_assign = after.type == TokenType::kAssign;
        NextNonSpace();
        decl();
        break;
      }
      if (after.type == TokenType::kChar && after.text == ",") {
        NextNonSpace();
        decl();
        if (context == "range" && pipe->decl.size() < 2) {
          TokenType p = PeekNonSpace().type;
          if (p == TokenType::kVariable || p == TokenType::kRightDelim ||
              p == TokenType::kRightParen) {
            continue;
          }
          Errorf("range can only initialize variables");
        }
        Errorf("too many declarations in " + context);
      }
      // The variable was not being declared: go back so that it is read as an operand, as in `{{$x
      // | f}}`.
      idx_ = mark;
      break;
    }
    while (true) {
      const Token& t = NextNonSpace();
      // Only the closer asked for ends the pipeline. Command leaves either kind of closer unread,
      // so `(f}}` fails in the switch below.
      if (t.type == end) {
        CheckPipeline(*pipe, context);
        return pipe;
      }
      switch (t.type) {
        case TokenType::kBool:
        case TokenType::kCharConstant:
        case TokenType::kDot:
        case TokenType::kField:
        case TokenType::kIdentifier:
        case TokenType::kNumber:
        case TokenType::kNil:
        case TokenType::kRawString:
        case TokenType::kString:
        case TokenType::kVariable:
        case TokenType::kLeftParen:
          Backup();
          pipe->children.push_back(Command());
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  void CheckPipeline(const Node& pipe, const std::string& context) {
    if (pipe.children.empty()) Errorf("missing value for " + context);
    // Later stages receive the previous result, and a literal can't take one: `1 | 2` fails at
    // stage 2. The first command may be a literal.
    for (size_t i = 1; i < pipe.children.size(); ++i) {
      switch (pipe.children[i]->children[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          Errorf("non executable command in pipeline stage " + std::to_string(i + 1));
        default:
          break;
      }
    }
  }

  NodePtr Command() {
    auto cmd = NewNode(NodeType::kCommand, PeekNonSpace().pos);
    while (true) {
      PeekNonSpace();
      if (NodePtr operand = Operand()) cmd->children.push_back(std::move(operand));
      // The token after an operand decides: a space goes on to the next argument, a pipe is
      // consumed, and a closer is put back for Pipeline. Operands with no space between them, such
      // as `"a""b"`, are an error.
      const Token& t = Next();
      if (t.type == TokenType::kSpace) continue;
      if (t.type == TokenType::kRightDelim || t.type == TokenType::kRightParen) {
        Backup();
      } else if (t.type != TokenType::kPipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    // CheckPipeline reads children[0] without a test and relies on this.
    if (cmd->children.empty()) Errorf("empty command");
    return cmd;
  }

  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) return nullptr;
    // Peek, not PeekNonSpace: `.A.B` is one operand, while `.A .B` is two arguments.
    if (Peek().type == TokenType::kField) {
      size_t chain_pos = Peek().pos;
      std::vector<std::string> fields;
      while (Peek().type == TokenType::kField) fields.push_back(Next().text.substr(1));
      switch (node->type) {
        // Fields and variables absorb the names, so `$x.A` is a single node holding "$x" and "A".
        // A function name or parenthesized pipeline is wrapped in a chain below instead.
        case NodeType::kField:
        case NodeType::kVariable:
          node->pos = chain_pos;
          for (auto& f : fields) node->idents.push_back(std::move(f));
          break;
        case NodeType::kBool:
        case NodeType::kString:
        case NodeType::kNumber:
        case NodeType::kNil:
        case NodeType::kDot:
          Errorf("unexpected . after term " + GoQuote(node->String()));
        default: {
          auto chain = NewNode(NodeType::kChain, chain_pos);
          chain->operand = std::move(node);
          chain->idents = std::move(fields);
          node = std::move(chain);
        }
      }
    }
    return node;
  }

  NodePtr Term() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case TokenType::kIdentifier: {
        if (!has_function_(t.text)) Errorf("function " + GoQuote(t.text) + " not defined");
        auto n = NewNode(NodeType::kIdentifier, t.pos);
        n->text = t.text;
        return n;
      }
      case TokenType::kDot:
        return NewNode(NodeType::kDot, t.pos);
      case TokenType::kNil:
        return NewNode(NodeType::kNil, t.pos);
      case TokenType::kVariable: {
        if (!vars_.Has(t.text)) Errorf("undefined variable " + GoQuote(t.text));
        auto n = NewNode(NodeType::kVariable, t.pos);
        n->idents = {t.text};
        return n;
      }
      case TokenType::kField: {
        auto n = NewNode(NodeType::kField, t.pos);
        n->idents = {t.text.substr(1)};
        return n;
      }
      case TokenType::kBool: {
        auto n = NewNode(NodeType::kBool, t.pos);
        n->bool_value = t.text == "true";
        return n;
      }
      case TokenType::kCharConstant:
      case TokenType::kNumber:
        return Number(t);
      case TokenType::kLeftParen: {
        Enter("expression");
        // The pipe itself is the operand, with no node for the parentheses.
        NodePtr pipe = Pipeline("parenthesized pipeline", TokenType::kRightParen);
        Leave();
        return pipe;
      }
      case TokenType::kString:
      case TokenType::kRawString: {
        auto n = NewNode(NodeType::kString, t.pos);
        if (!Unquote(t.text, n->text)) Errorf("invalid syntax");
        n->quoted = t.text;
        return n;
      }
      default:
        break;
    }
    // No operand here, which is no error yet: the token is put back and Command judges it.
    Backup();
    return nullptr;
  }

  NodePtr Number(const Token& t) {
    auto n = NewNode(NodeType::kNumber, t.pos);
    n->text = t.text;
    if (t.type == TokenType::kCharConstant) {
      std::string_view s = t.text;
      size_t i = 1;
      std::string bytes;
      int64_t rune = 0;
      // `i` starts after the opening quote and must end on the last character. For 'ab' it stops
      // at 2 in a text of 4, so the constant is rejected.
      if (!UnquoteChar(s, i, '\'', bytes, rune) || i + 1 != s.size() || rune < 0) {
        Errorf("malformed character constant: " + t.text);
      }
      n->is_char = n->is_int = n->is_uint = n->is_float = true;
      n->int_value = rune;
      n->uint_value = static_cast<uint64_t>(rune);
      n->float_value = static_cast<double>(rune);
      return n;
    }
    std::string_view s = t.text;
    bool negative;
    uint64_t mag;
    if (ParseInteger(s, true, negative, mag)) {
      if (!negative && mag <= static_cast<uint64_t>(INT64_MAX)) {
        n->is_int = true;
        n->int_value = static_cast<int64_t>(mag);
      } else if (negative && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
        n->is_int = true;
        n->int_value = static_cast<int64_t>(0 - mag);
      }
      // A signed literal is not marked unsigned: +5 is int and float, and 5 is all three.
      if (!negative && s[0] != '+') {
        n->is_uint = true;
        n->uint_value = mag;
      }
    }
    if (n->is_int) {
      n->is_float = true;
      n->float_value = static_cast<double>(n->int_value);
    } else if (n->is_uint) {
      n->is_float = true;
      n->float_value = static_cast<double>(n->uint_value);
    } else {
      std::string plain;
      bool ok = GoFloatSyntax(s, plain);
      double f = 0;
      if (ok) {
        errno = 0;
        f = std::strtod(plain.c_str(), nullptr);
        // Only overflow is out of range: a subnormal or zero reads.
        ok = !(errno == ERANGE && std::isinf(f));
      }
      if (ok) {
        // Without a point or exponent, the text is reported and not quietly rounded to a double.
        if (!ContainsAny(s, ".eEpP")) Errorf("integer overflow: " + GoQuote(s));
        n->is_float = true;
        n->float_value = f;
        // A whole value also counts as an integer: 1e3 is int and uint 1000, 1e19 fits uint alone,
        // and 1.5 stays a float. The range test comes first because casting a double outside the
        // type's range is undefined.
        if (f >= -9.2e18 && f <= 9.2e18 && static_cast<double>(static_cast<int64_t>(f)) == f) {
          n->is_int = true;
          n->int_value = static_cast<int64_t>(f);
        }
        if (f >= 0 && f <= 1.8e19 && static_cast<double>(static_cast<uint64_t>(f)) == f) {
          n->is_uint = true;
          n->uint_value = static_cast<uint64_t>(f);
        }
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) Errorf("illegal number syntax: " + GoQuote(s));
    return n;
  }

  std::string_view name_;
  // Must be declared before `lexer_`, which is built from a view of this string.
  std::shared_ptr<const std::string> text_;
  const std::function<bool(std::string_view)>& has_function_;
  const Limits& limits_;
  size_t nodes_ = 0;
  TreeSet& set_;
  Lexer lexer_;
  // The tokens from index base_ on that have been lexed; the parser holds
  // references to recent ones, which a deque keeps valid as it grows.
  static constexpr size_t kLookBack = 64;
  std::deque<Token> window_;
  // Index of the front of `window_`, counted over all tokens of the text; `idx_` and `last_` count
  // the same way.
  size_t base_ = 0;
  bool lexed_all_ = false;
  size_t idx_ = 0;
  size_t last_ = 0;
  Scope vars_;
  int range_depth_ = 0;
  int depth_ = 0;
  int action_line_ = 0;
  // The templates this text defines, and whether each body is empty.
  std::map<std::string, bool> defined_here_;
};

}  // namespace

bool Unquote(std::string_view literal, std::string& out) {
  // Cleared first, but a failure further on can leave part of the text in it.
  out.clear();
  if (literal.size() < 2) return false;
  char q = literal.front();
  if (literal.back() != q) return false;
  std::string_view body = literal.substr(1, literal.size() - 2);
  // Raw strings have no escapes; carriage returns are dropped, so a literal reads the same with
  // either kind of line end.
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return false;
    for (char c : body) {
      if (c != '\r') out += c;
    }
    return true;
  }
  if (q != '"') return false;
  for (size_t i = 0; i < body.size();) {
    // A double-quoted literal can't span lines; a newline has to be written as \n.
    if (body[i] == '"' || body[i] == '\n') return false;
    int64_t rune;
    if (!UnquoteChar(body, i, '"', out, rune)) return false;
  }
  return true;
}

Status Parse(std::string_view name, std::string_view text,
             const std::function<bool(std::string_view)>& has_function, const Limits& limits,
             TreeSet& set) {
  // Copies the map but shares the trees, which are const. Replacing one changes a pointer in the
  // copy, so after an error the caller's set is as it was.
  TreeSet work = set;
  try {
    Parser p(name, std::make_shared<const std::string>(text), has_function, limits, work);
    p.Run();
  } catch (const ParseError& e) {
    return Status::Error(e.message);
  }
  set = std::move(work);
  return Status();
}

}  // namespace platform::template_::internal_
