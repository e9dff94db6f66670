#ifndef PLATFORM_KUBE_QUANTITY_H_
#define PLATFORM_KUBE_QUANTITY_H_

// Kubernetes resource quantities ("100m", "1.5Gi", "2e3"): decimal values
// with the suffix family they were written in, read as the API server reads
// them (rounded up to whole nanos, binary values capped at the largest
// 64-bit integer) and kept exactly to 37 significant digits; beyond that the
// value is rounded up, never wrapped.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace platform::kube {

class Quantity {
 public:
  enum class Format { kDecimalSI, kBinarySI, kDecimalExponent };

  Quantity() = default;
  static Result<Quantity> Parse(std::string_view text);
  static Quantity FromInt(int64_t v, Format f = Format::kDecimalSI);
  static Quantity FromMilli(int64_t milli, Format f = Format::kDecimalSI);

  // The sum (exact within the kept digits); the format is this one's (the
  // other's when this is zero).
  void Add(const Quantity& other);
  // The canonical text ("1500m", "2Gi", "1k", "12e6").
  std::string String() const;
  // Rounded up (away from zero) to an integer, and to thousandths;
  // saturated at the 64-bit limits.
  int64_t Value() const;
  int64_t MilliValue() const;
  bool IsZero() const { return mant_ == 0; }
  Format format() const { return format_; }
  // -1, 0 or 1.
  int Cmp(const Quantity& other) const;

 private:
  void Normalize();
  // Value scaled to 10^exp, rounded away from zero.
  __int128 ScaledCeil(int exp) const;
  __int128 mant_ = 0;  // value = mant_ * 10^exp_
  int exp_ = 0;
  Format format_ = Format::kDecimalSI;
};

}  // namespace platform::kube

#endif  // PLATFORM_KUBE_QUANTITY_H_
