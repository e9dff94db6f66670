#ifndef PROTOC_GEN_VALIDATE_VALIDATE_UNICODE_H_
#define PROTOC_GEN_VALIDATE_VALIDATE_UNICODE_H_

// Unicode general categories of single characters, from the tables of the
// regular-expression engine.

namespace protoc_gen_validate::validate {

// A letter: category Lu, Ll, Lt, Lm or Lo.
bool IsLetter(char32_t r);
// A lower-case letter: category Ll.
bool IsLower(char32_t r);
// A decimal digit: category Nd.
bool IsDigit(char32_t r);

}  // namespace protoc_gen_validate::validate

#endif  // PROTOC_GEN_VALIDATE_VALIDATE_UNICODE_H_
