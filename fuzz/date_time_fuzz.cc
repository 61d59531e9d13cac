// Date-time text as stored in image databases: arbitrary text reads as a value
// or as none; a value's own text reads back to a value with the same text.
#include <cmath>
#include <cstdlib>
#include <string>

#include "imagedb/value_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace imgsync::imagedb;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<DateTime> value = DateTimeFromText(text);
  if (!value) return 0;
  if (!std::isfinite(*value)) std::abort();
  const std::string stored = DateTimeToText(*value);
  const std::optional<DateTime> again = DateTimeFromText(stored);
  if (!again || DateTimeToText(*again) != stored) std::abort();
  return 0;
}
