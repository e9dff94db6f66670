#include "platform/template/unicode.h"

#include <algorithm>
#include <iterator>

namespace platform::template_::internal_ {

namespace {

struct ClassRun {
  int32_t lo;
  uint16_t bits;
};

struct CaseRange {
  int32_t lo, hi;
  int32_t delta[3];
};

constexpr int32_t kUpperLower = 0x110000;

enum : uint16_t {
  kUpper = 1,
  kLower = 2,
  kTitle = 4,
  kLetter = 8,
  kDigit = 16,
  kNumber = 32,
  kPunct = 64,
  kSpace = 128,
  kPrint = 256,
};

#include "platform/template/unicode_tables.inc"

uint16_t Class(int32_t r) {
  if (r < 0 || r >= kUpperLower) return 0;
  auto it = std::upper_bound(std::begin(kClassRuns), std::end(kClassRuns), r,
                             [](int32_t x, const ClassRun& run) { return x < run.lo; });
  return std::prev(it)->bits;
}

// `which` is 0 for upper, 1 for lower, 2 for title case.
int32_t To(int which, int32_t r) {
  auto it = std::upper_bound(std::begin(kCaseRanges), std::end(kCaseRanges), r,
                             [](int32_t x, const CaseRange& cr) { return x < cr.lo; });
  if (it == std::begin(kCaseRanges)) return r;
  const CaseRange& cr = *std::prev(it);
  if (r > cr.hi) return r;
  int32_t delta = cr.delta[which];
  if (delta == kUpperLower) {
    // Pairs of upper (even offset) and lower (odd offset) case letters.
    return cr.lo + (((r - cr.lo) & ~1) | (which & 1));
  }
  return r + delta;
}

}  // namespace

int32_t ToUpperRune(int32_t r) { return To(0, r); }
int32_t ToLowerRune(int32_t r) { return To(1, r); }
int32_t ToTitleRune(int32_t r) { return To(2, r); }

bool IsUpperRune(int32_t r) { return Class(r) & kUpper; }
bool IsLowerRune(int32_t r) { return Class(r) & kLower; }
bool IsTitleRune(int32_t r) { return Class(r) & kTitle; }
bool IsLetterRune(int32_t r) { return Class(r) & kLetter; }
bool IsDigitRune(int32_t r) { return Class(r) & kDigit; }
bool IsNumberRune(int32_t r) { return Class(r) & kNumber; }
bool IsPunctRune(int32_t r) { return Class(r) & kPunct; }
bool IsSpaceRune(int32_t r) { return Class(r) & kSpace; }
bool IsPrintRune(int32_t r) { return Class(r) & kPrint; }

}  // namespace platform::template_::internal_
