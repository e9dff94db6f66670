#ifndef PLATFORM_TEMPLATE_LEXER_H_
#define PLATFORM_TEMPLATE_LEXER_H_

// Splits template text into tokens: text between actions, and inside
// "{{" … "}}" the words of the action language. Trim markers ("{{- ",
// " -}}") are applied here, so text tokens come out already trimmed;
// comments are dropped.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform::template_::internal_ {

enum class TokenType {
  kError,  // text is the message
  kEOF,
  kText,
  kLeftDelim,
  kRightDelim,
  kSpace,
  kLeftParen,
  kRightParen,
  kPipe,
  kDeclare,  // :=
  kAssign,   // =
  kChar,     // a punctuation character such as ','
  kBool,
  kCharConstant,
  kNumber,
  kString,
  kRawString,
  kField,     // .Name
  kVariable,  // $name, or $ alone
  kIdentifier,
  kDot,
  // Keywords.
  kBlock,
  kBreak,
  kContinue,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kNil,
  kRange,
  kTemplate,
  kWith,
};

struct Token {
  TokenType type;
  size_t pos;  // byte offset in the text
  std::string text;
  int line = 1;  // the 1-based line of `pos`
};

// True for the keyword token types.
bool IsKeyword(TokenType t);

// The token as parse errors show it: EOF, "<if>" for keywords, quoted text.
std::string Describe(const Token& t);

// Reads the tokens of a text one at a time, so that the parser keeps only
// the few it looks back at, however long the text.
class Lexer {
 public:
  // `text` must outlive the lexer.
  explicit Lexer(std::string_view text);
  ~Lexer();
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;

  // The next token: the text's tokens in order, ending with kEOF or with
  // the first kError; kEOF again after that.
  Token Next();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::template_::internal_

#endif  // PLATFORM_TEMPLATE_LEXER_H_
