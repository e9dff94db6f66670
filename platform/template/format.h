#ifndef PLATFORM_TEMPLATE_FORMAT_H_
#define PLATFORM_TEMPLATE_FORMAT_H_

// Value formatting the way templates print: %v texts ("[a b]",
// "map[k:v]", "<nil>", floats in shortest form), printf verbs with flags,
// width and precision, and the quoting of Go-syntax string literals.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/template/value.h"

namespace platform::template_ {

// `s` as a double-quoted literal with escapes; `ascii` escapes every
// non-ASCII character too.
std::string GoQuote(std::string_view s, bool ascii = false);
// The rune `r` as a single-quoted literal.
std::string GoQuoteRune(int64_t r, bool ascii = false);
// The number of UTF-8 characters of `s` (an invalid byte counts as one).
size_t Utf8Count(std::string_view s);
// The first `n` characters of `s`.
std::string Utf8Prefix(std::string_view s, size_t n);
// Decodes one character at `s[i]`; returns its code point (U+FFFD for an
// invalid byte) and stores its length in `len`.
int32_t Utf8Decode(std::string_view s, size_t i, size_t* len);
// Appends the UTF-8 form of `r`.
void Utf8Append(std::string& out, int32_t r);
// True for characters that print as themselves in a quoted literal.
bool IsPrintable(int32_t r);

// The %v text of a value.
std::string ValueText(const Value& v);
// Operands joined, with a space between two operands when neither is text.
std::string Sprint(const std::vector<Value>& args);
// Operands joined with spaces, then a newline.
std::string Sprintln(const std::vector<Value>& args);
// `format` with its verbs filled from `args`; mistakes show in the output
// ("%!d(string=x)", "%!v(MISSING)", "%!(EXTRA int=1)"). `max_bytes` bounds
// widths and precisions: a verb that would pad past it fails with `false`.
bool Sprintf(std::string_view format, const std::vector<Value>& args, size_t max_bytes,
             std::string& out);
// True (once) when a value's text was cut short since the last call: it
// was nested too deeply or grew past a few MiB.
bool TakeFormatOverflow();
// While it lives, every text formatted on this thread counts into `*used`,
// and formatting stops (as an overflow) once `*used` reaches `max`: an
// execution's work on texts stays within its budget however often a
// template formats values.
class FormatBudget {
 public:
  FormatBudget(size_t* used, size_t max);
  ~FormatBudget();
  FormatBudget(const FormatBudget&) = delete;
  FormatBudget& operator=(const FormatBudget&) = delete;

 private:
  size_t* saved_used_;
  size_t saved_max_;
};

// The shortest text that reads back as `f`, in %v layout ("1e+06", "0.5").
std::string FormatFloat(double f);
// `f` in the layout `fmt` ('b', 'e', 'E', 'f', 'g', 'G', 'x', 'X') with
// `prec` digits (for 'x' hexadecimal digits, for 'g' significant ones);
// a negative `prec` gives the fewest digits that read back as `f`.
std::string FormatFloatAs(double f, char fmt, int prec);

}  // namespace platform::template_

#endif  // PLATFORM_TEMPLATE_FORMAT_H_
