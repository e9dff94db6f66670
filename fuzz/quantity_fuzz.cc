// Resource quantities as the API server and the health totals read them:
// any text parses or fails cleanly, and a parsed value prints as text that
// reads back to the same value. The text itself may change once ("812.5Ki"
// prints "832000", which reads as decimal and prints "832k"), as the API
// server's does, and is stable from then on.
#include "fuzz/input.h"
#include "platform/kube/quantity.h"

using platform::kube::Quantity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::Parts(data, size, 2);
  auto q = Quantity::Parse(parts[0]);
  if (!q.ok()) return 0;
  const std::string text = q->String();
  auto again = Quantity::Parse(text);
  if (!again.ok()) fuzz::Fail("canonical text does not parse: " + text);
  if (again->Cmp(*q) != 0) fuzz::Fail("canonical text reads another value: " + text);
  const std::string second = again->String();
  auto third = Quantity::Parse(second);
  if (!third.ok() || third->Cmp(*q) != 0 || third->String() != second) {
    fuzz::Fail("canonical text is not stable: " + text + " then " + second);
  }
  (void)q->Value();
  (void)q->MilliValue();
  if (auto other = Quantity::Parse(parts[1]); other.ok()) {
    Quantity sum = *q;
    sum.Add(*other);
    (void)sum.String();
    (void)sum.Cmp(*q);
  }
  return 0;
}
