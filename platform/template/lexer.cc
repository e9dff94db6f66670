#include "platform/template/lexer.h"

#include <algorithm>
#include <deque>
#include <map>

#include "platform/template/format.h"
#include "platform/template/unicode.h"

namespace platform::template_::internal_ {

namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The length of the letter, digit or '_' at s[p] (Unicode letters and
// digits included, as names may hold them), 0 for any other character.
size_t AlnumLength(std::string_view s, size_t p) {
  if (p >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[p]);
  if (c < 0x80) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
               ? 1
               : 0;
  }
  size_t n;
  const int32_t r = Utf8Decode(s, p, &n);
  return IsLetterRune(r) || IsDigitRune(r) ? n : 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A right trim marker (" -") right before the closing delimiter at `p`.
bool AtTrimRight(std::string_view s, size_t p) {
  return p + 2 + kRight.size() <= s.size() && IsSpace(s[p]) && s[p + 1] == '-' &&
         s.substr(p + 2, kRight.size()) == kRight;
}

const std::map<std::string_view, TokenType>& Keywords() {
  static const auto* k = new std::map<std::string_view, TokenType>{
      {"block", TokenType::kBlock},
      {"break", TokenType::kBreak},
      {"continue", TokenType::kContinue},
      {"define", TokenType::kDefine},
      {"else", TokenType::kElse},
      {"end", TokenType::kEnd},
      {"if", TokenType::kIf},
      {"nil", TokenType::kNil},
      {"range", TokenType::kRange},
      {"template", TokenType::kTemplate},
      {"with", TokenType::kWith},
  };
  return *k;
}

}  // namespace

class Lexer::Impl {
 public:
  explicit Impl(std::string_view text) : s_(text) {}

  Token Next() {
    while (tokens_.empty() && !done_) {
      if (in_action_) {
        InsideAction();
      } else {
        TextPart();
      }
    }
    if (tokens_.empty()) return Token{TokenType::kEOF, s_.size(), "", LineAt(s_.size())};
    Token t = std::move(tokens_.front());
    tokens_.pop_front();
    return t;
  }

 private:
  void Emit(TokenType t, size_t start, size_t end) {
    tokens_.push_back(Token{t, start, std::string(s_.substr(start, end - start)), LineAt(start)});
  }
  void Error(size_t at, std::string message) {
    tokens_.push_back(Token{TokenType::kError, at, std::move(message), LineAt(at)});
    done_ = true;
  }

  // The line of `p`, counted on from the last position asked for: tokens
  // come in order, so the whole text is counted once.
  int LineAt(size_t p) {
    p = std::min(p, s_.size());
    for (; line_pos_ < p; ++line_pos_) {
      if (s_[line_pos_] == '\n') ++line_;
    }
    for (; line_pos_ > p; --line_pos_) {
      if (s_[line_pos_ - 1] == '\n') --line_;
    }
    return line_;
  }

  void TextPart() {
    size_t open = s_.find(kLeft, pos_);
    if (open == std::string_view::npos) {
      if (pos_ < s_.size()) Emit(TokenType::kText, pos_, s_.size());
      tokens_.push_back(Token{TokenType::kEOF, s_.size(), "", LineAt(s_.size())});
      done_ = true;
      return;
    }
    size_t after = open + kLeft.size();
    bool trim = after + 1 < s_.size() && s_[after] == '-' && IsSpace(s_[after + 1]);
    size_t text_end = open;
    if (trim) {
      while (text_end > pos_ && IsSpace(s_[text_end - 1])) --text_end;
    }
    if (text_end > pos_) Emit(TokenType::kText, pos_, text_end);
    pos_ = after + (trim ? 2 : 0);
    // A comment must fill the whole action.
    if (s_.substr(pos_, 2) == "/*") {
      size_t close = s_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) return Error(open, "unclosed comment");
      size_t p = close + 2;
      bool trim_right = AtTrimRight(s_, p);
      if (!trim_right && s_.substr(p, kRight.size()) != kRight) {
        return Error(open, "comment ends before closing delimiter");
      }
      pos_ = p + (trim_right ? 2 : 0) + kRight.size();
      if (trim_right) SkipSpace();
      return;
    }
    Emit(TokenType::kLeftDelim, open, open + kLeft.size());
    in_action_ = true;
    paren_depth_ = 0;
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  void InsideAction() {
    bool trim = AtTrimRight(s_, pos_);
    if (trim || s_.substr(pos_, kRight.size()) == kRight) {
      if (paren_depth_ > 0) return Error(pos_, "unclosed left paren");
      size_t start = pos_ + (trim ? 2 : 0);
      Emit(TokenType::kRightDelim, start, start + kRight.size());
      pos_ = start + kRight.size();
      if (trim) SkipSpace();
      in_action_ = false;
      return;
    }
    if (pos_ >= s_.size()) return Error(pos_, "unclosed action");
    char c = s_[pos_];
    size_t start = pos_;
    if (IsSpace(c)) {
      // Spaces separate arguments; stop before a trim marker's space.
      while (pos_ < s_.size() && IsSpace(s_[pos_]) && !AtTrimRight(s_, pos_)) ++pos_;
      return Emit(TokenType::kSpace, start, pos_);
    }
    if (c == '=') {
      ++pos_;
      return Emit(TokenType::kAssign, start, pos_);
    }
    if (c == ':') {
      if (s_.substr(pos_, 2) != ":=") return Error(pos_, "expected :=");
      pos_ += 2;
      return Emit(TokenType::kDeclare, start, pos_);
    }
    if (c == '|') {
      ++pos_;
      return Emit(TokenType::kPipe, start, pos_);
    }
    if (c == '"') return Quoted();
    if (c == '`') return RawQuoted();
    if (c == '\'') return CharConstant();
    if (c == '$') return Variable();
    if (c == '.') {
      if (pos_ + 1 < s_.size() && IsDigit(s_[pos_ + 1])) return Number();
      return Field();
    }
    if (c == '+' || c == '-' || IsDigit(c)) return Number();
    if (AlnumLength(s_, pos_) > 0) return Identifier();
    if (c == '(') {
      ++pos_;
      ++paren_depth_;
      return Emit(TokenType::kLeftParen, start, pos_);
    }
    if (c == ')') {
      ++pos_;
      if (--paren_depth_ < 0) return Error(start, "unexpected right paren");
      return Emit(TokenType::kRightParen, start, pos_);
    }
    if (static_cast<unsigned char>(c) < 0x80 && c >= 0x20 && c != 0x7f) {
      ++pos_;
      if (c == ',') return Emit(TokenType::kChar, start, pos_);
      return Error(start, "bad character " + CharDescription(start));
    }
    return Error(start, "unrecognized character in action: " + CharDescription(start));
  }

  // The character at s_[p] as the reference prints a rune: U+0040 '@', or
  // U+00A0 for one that does not print (U+FFFD for an invalid byte).
  std::string CharDescription(size_t p) const {
    static const char kHex[] = "0123456789ABCDEF";
    size_t n;
    const int32_t r = Utf8Decode(s_, p, &n);
    std::string hex;
    for (int32_t v = r; v > 0; v >>= 4) hex.insert(hex.begin(), kHex[v & 15]);
    std::string out = "U+";
    if (hex.size() < 4) out.append(4 - hex.size(), '0');
    out += hex;
    if (IsPrintable(r)) {
      out += " '";
      Utf8Append(out, r);
      out += "'";
    }
    return out;
  }

  bool AtTerminator() const {
    if (pos_ >= s_.size()) return true;
    char c = s_[pos_];
    if (IsSpace(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(')
      return true;
    return s_.substr(pos_, kRight.size()) == kRight;
  }

  void Alnums() {
    for (size_t n; (n = AlnumLength(s_, pos_)) > 0;) pos_ += n;
  }

  void Identifier() {
    size_t start = pos_;
    Alnums();
    if (!AtTerminator()) {
      return Error(pos_, "bad character " + CharDescription(pos_));
    }
    std::string_view word = s_.substr(start, pos_ - start);
    auto kw = Keywords().find(word);
    if (kw != Keywords().end()) return Emit(kw->second, start, pos_);
    if (word == "true" || word == "false") return Emit(TokenType::kBool, start, pos_);
    Emit(TokenType::kIdentifier, start, pos_);
  }

  void Field() {
    size_t start = pos_++;
    if (AtTerminator()) return Emit(TokenType::kDot, start, pos_);
    Alnums();
    if (pos_ == start + 1 || !AtTerminator()) {
      return Error(pos_, "bad character " + CharDescription(pos_));
    }
    Emit(TokenType::kField, start, pos_);
  }

  void Variable() {
    size_t start = pos_++;
    if (AtTerminator()) return Emit(TokenType::kVariable, start, pos_);
    Alnums();
    if (!AtTerminator()) {
      return Error(pos_, "bad character " + CharDescription(pos_));
    }
    Emit(TokenType::kVariable, start, pos_);
  }

  void Number() {
    size_t start = pos_;
    if (s_[pos_] == '+' || s_[pos_] == '-') ++pos_;
    std::string_view digits = "0123456789_";
    if (s_.substr(pos_, 1) == "0" && pos_ + 1 < s_.size()) {
      char x = s_[pos_ + 1];
      if (x == 'x' || x == 'X') {
        pos_ += 2;
        digits = "0123456789abcdefABCDEF_";
      } else if (x == 'o' || x == 'O') {
        pos_ += 2;
        digits = "01234567_";
      } else if (x == 'b' || x == 'B') {
        pos_ += 2;
        digits = "01_";
      }
    }
    auto run = [&](std::string_view set) {
      while (pos_ < s_.size() && set.find(s_[pos_]) != std::string_view::npos) ++pos_;
    };
    run(digits);
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      run(digits);
    }
    if (digits.size() == 11 && pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      run("0123456789_");
    } else if (digits.size() == 23 && pos_ < s_.size() && (s_[pos_] == 'p' || s_[pos_] == 'P')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      run("0123456789_");
    }
    if (size_t n = AlnumLength(s_, pos_); n > 0) {
      pos_ += n;
      return Error(start, "bad number syntax: " + GoQuote(s_.substr(start, pos_ - start)));
    }
    Emit(TokenType::kNumber, start, pos_);
  }

  void Quoted() {
    size_t start = pos_++;
    while (true) {
      if (pos_ >= s_.size() || s_[pos_] == '\n') {
        return Error(start, "unterminated quoted string");
      }
      char c = s_[pos_++];
      if (c == '\\') {
        if (pos_ >= s_.size() || s_[pos_] == '\n') {
          return Error(start, "unterminated quoted string");
        }
        ++pos_;
      } else if (c == '"') {
        break;
      }
    }
    Emit(TokenType::kString, start, pos_);
  }

  void RawQuoted() {
    size_t start = pos_;
    size_t close = s_.find('`', pos_ + 1);
    if (close == std::string_view::npos) return Error(start, "unterminated raw quoted string");
    pos_ = close + 1;
    Emit(TokenType::kRawString, start, pos_);
  }

  void CharConstant() {
    size_t start = pos_++;
    while (true) {
      if (pos_ >= s_.size() || s_[pos_] == '\n') {
        return Error(start, "unterminated character constant");
      }
      char c = s_[pos_++];
      if (c == '\\') {
        if (pos_ >= s_.size() || s_[pos_] == '\n') {
          return Error(start, "unterminated character constant");
        }
        ++pos_;
      } else if (c == '\'') {
        break;
      }
    }
    Emit(TokenType::kCharConstant, start, pos_);
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool in_action_ = false;
  bool done_ = false;
  int paren_depth_ = 0;
  // Where LineAt last counted to, and the line there.
  size_t line_pos_ = 0;
  int line_ = 1;
  // Made and not yet taken; a step makes at most two.
  std::deque<Token> tokens_;
};

bool IsKeyword(TokenType t) { return t >= TokenType::kBlock; }

std::string Describe(const Token& t) {
  if (t.type == TokenType::kEOF) return "EOF";
  if (t.type == TokenType::kError) return t.text;
  if (IsKeyword(t.type)) return "<" + t.text + ">";
  if (Utf8Count(t.text) > 10) return GoQuote(Utf8Prefix(t.text, 10)) + "...";
  return GoQuote(t.text);
}

Lexer::Lexer(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}

Lexer::~Lexer() = default;

Token Lexer::Next() { return impl_->Next(); }

}  // namespace platform::template_::internal_
