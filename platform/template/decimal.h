#ifndef PLATFORM_TEMPLATE_DECIMAL_H_
#define PLATFORM_TEMPLATE_DECIMAL_H_

// Exact decimal arithmetic for the float functions (addf, mulf, divf…),
// which work on the decimal texts of their operands and round only when
// the result turns back into a float: addf 1e20 1 -1e20 is 1, addf 0.1 0.2
// is 0.3. A quotient keeps sixteen places after the point, rounded half
// away from zero.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/status/status.h"

namespace platform::template_::internal_ {

class Decimal {
 public:
  // Places after the point a quotient keeps.
  static constexpr int kDivisionPlaces = 16;

  // Zero.
  Decimal() = default;
  // The shortest decimal text that reads back as `f`, exactly; `f` must be
  // finite. -0 is 0.
  static Decimal FromFloat(double f);

  // The nearest float (ties to even; ±Inf beyond the range, a signed 0
  // below it).
  double ToFloat() const;

  // Exact sum, difference and product. `max_digits` bounds the digits of
  // the result and of what computing it takes; past it they fail.
  static Result<Decimal> Add(const Decimal& a, const Decimal& b, size_t max_digits);
  static Result<Decimal> Sub(const Decimal& a, const Decimal& b, size_t max_digits);
  static Result<Decimal> Mul(const Decimal& a, const Decimal& b, size_t max_digits);
  // a / b rounded to kDivisionPlaces places; `b` must have at most 19
  // significant digits (any float's decimal has). Fails on b = 0.
  static Result<Decimal> Div(const Decimal& a, const Decimal& b, size_t max_digits);

  // Decimal digits of the coefficient (0 for zero).
  size_t Digits() const;

 private:
  bool IsZero() const { return mag_.empty(); }

  bool neg_ = false;
  // The coefficient in base 10^9, least significant limb first, no zero
  // limb at the top (empty for zero).
  std::vector<uint32_t> mag_;
  // value = ±mag × 10^exp_.
  int64_t exp_ = 0;
};

}  // namespace platform::template_::internal_

#endif  // PLATFORM_TEMPLATE_DECIMAL_H_
