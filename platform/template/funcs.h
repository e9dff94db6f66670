#ifndef PLATFORM_TEMPLATE_FUNCS_H_
#define PLATFORM_TEMPLATE_FUNCS_H_

// The function table templates call into: the language's built-ins and the
// library families, each registered by its own file. A function declares
// its parameter types so that the executor converts literals and checks
// arguments as the reference language does.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status/status.h"
#include "platform/template/limits.h"
#include "platform/template/value.h"

namespace platform::template_::internal_ {

// A parameter's type. kAny takes every value; the others take values of
// exactly that type (an int64 is not an int).
enum class Param { kAny, kString, kInt, kInt64, kUint32, kFloat64, kBool, kMap };

// The type's name in error texts ("string", "map[string]interface {}").
const char* ParamName(Param p);

// Allocation accounting over one execution.
struct Budget {
  const Limits* limits;
  size_t used = 0;
};

// One call: the converted arguments and the execution's budget.
class Call {
 public:
  Call(std::vector<Value> args, Budget& budget) : args(std::move(args)), budget_(budget) {}

  std::vector<Value> args;

  // Accounts for a new text of `bytes`; fails past the limits.
  Status Reserve(size_t bytes);
  // Accounts for `bytes` of work that built nothing (a failed attempt);
  // fails past the execution's total.
  Status Charge(size_t bytes);
  // Accounts for a new list or map of `n` elements; fails past the limits.
  Status ReserveList(size_t n);
  const Limits& limits() const { return *budget_.limits; }

 private:
  Budget& budget_;
};

using FuncImpl = std::function<Result<Value>(Call&)>;

struct Func {
  std::vector<Param> params;
  // The last parameter repeats.
  bool variadic = false;
  FuncImpl impl;
  // and/or evaluate their arguments lazily; the executor runs them itself.
  enum class Special { kNone, kAnd, kOr } special = Special::kNone;
  // The language's own functions see a missing value as it is; a library
  // function takes an interface {}, where a missing value arrives as nil
  // (and so is stored as nil in the lists and maps it builds).
  bool builtin = false;
};

using FuncMap = std::map<std::string, Func, std::less<>>;

// Every function a template may call.
const FuncMap& Functions();

// The families.
void AddBuiltins(FuncMap& m);
void AddStringFuncs(FuncMap& m);
void AddConversionFuncs(FuncMap& m);
void AddListFuncs(FuncMap& m);
void AddDictFuncs(FuncMap& m);
void AddMathFuncs(FuncMap& m);
void AddEncodingFuncs(FuncMap& m);
void AddRegexFuncs(FuncMap& m);
void AddSemverFuncs(FuncMap& m);
void AddCryptoFuncs(FuncMap& m);
void AddPathFuncs(FuncMap& m);
void AddDateFuncs(FuncMap& m);

// Shared conversions of the library.

// A value as text: texts as they are, others in their %v form.
std::string ToText(const Value& v);
// Lenient numbers: texts parsed in the reference language's syntax
// (integers with an optional base prefix and a fraction of zeros, floats
// with "inf", "nan" and hexadecimal forms, underscores between digits; 0
// when they do not parse or are out of range), floats truncated, booleans
// 0/1, nil 0.
int64_t ToInt64(const Value& v);
double ToFloat64(const Value& v);
// Nil, false, zero, and empty texts, lists and maps.
bool IsEmpty(const Value& v);
// The texts of a list (nil elements left out), or of one value.
std::vector<std::string> ToTexts(const Value& v);
// A []string value.
Value StringList(std::vector<std::string> items);
// Structural equality, types included (an int is not an int64). `steps`
// counts the comparisons made; past a million the comparison fails.
Result<bool> DeepEqual(const Value& a, const Value& b, size_t& steps);
// Whether the underscores of a number's text stand only between digits
// (a base prefix counts as a digit), as Go's number syntax allows them.
bool UnderscoresOK(std::string_view s);
// Whether `s` is a float in Go's syntax: an optional sign, then "inf",
// "infinity" or "nan" (any case; nan without sign), decimal digits with an
// optional point and exponent, or a hexadecimal mantissa with a required
// "p" exponent. `plain` gets the text without underscores.
bool GoFloatSyntax(std::string_view s, std::string& plain);
// How deep values may nest for the functions that walk them.
constexpr int kMaxValueDepth = 200;
// Registers `f` under `name`.
void Def(FuncMap& m, const std::string& name, std::vector<Param> params, FuncImpl f,
         bool variadic = false);

}  // namespace platform::template_::internal_

#endif  // PLATFORM_TEMPLATE_FUNCS_H_
