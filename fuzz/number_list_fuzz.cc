// The scrambler's number lists: arbitrary text decodes or raises
// ConversionError and nothing else; every encoded text decodes back to itself.
#include <cstdlib>
#include <string>

#include "environment/scrambler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string decoded = imgsync::environment::DecodeNumberList(text);
    if (decoded.size() > text.size() / 3 + 1) std::abort();
  } catch (const imgsync::environment::ConversionError&) {
  }
  if (imgsync::environment::DecodeNumberList(imgsync::environment::EncodeNumberList(text)) != text)
    std::abort();
  if (imgsync::environment::ScrambleText(imgsync::environment::ScrambleText(text)) != text &&
      text.find('\0') == std::string::npos) {
    std::abort();
  }
  return 0;
}
