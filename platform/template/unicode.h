#ifndef PLATFORM_TEMPLATE_UNICODE_H_
#define PLATFORM_TEMPLATE_UNICODE_H_

// Character classes and simple case mappings of the full Unicode tables
// (15.0.0), as the reference language's unicode package gives them. Code
// points outside the tables map to themselves and belong to no class.

#include <cstdint>

namespace platform::template_::internal_ {

int32_t ToUpperRune(int32_t r);
int32_t ToLowerRune(int32_t r);
// Title case: the upper case of most letters, "ǅ" for "ǆ" and the like.
int32_t ToTitleRune(int32_t r);

// General category Lu, Ll, Lt, L, Nd, N and P.
bool IsUpperRune(int32_t r);
bool IsLowerRune(int32_t r);
bool IsTitleRune(int32_t r);
bool IsLetterRune(int32_t r);
bool IsDigitRune(int32_t r);
bool IsNumberRune(int32_t r);
bool IsPunctRune(int32_t r);
// The White_Space property.
bool IsSpaceRune(int32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space; not
// other spaces, controls, format characters or unassigned code points.
bool IsPrintRune(int32_t r);

}  // namespace platform::template_::internal_

#endif  // PLATFORM_TEMPLATE_UNICODE_H_
