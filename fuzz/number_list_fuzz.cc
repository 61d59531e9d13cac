// The scrambler's number lists: arbitrary text decodes or raises
// ConversionError and nothing else; every encoded text decodes back to itself.
#include <cstdlib>
#include <string>

#include "util/scrambler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string decoded = imgsync::util::DecodeNumberList(text);
    if (decoded.size() > text.size() / 3 + 1) std::abort();
  } catch (const imgsync::util::ConversionError&) {
  }
  if (imgsync::util::DecodeNumberList(imgsync::util::EncodeNumberList(text)) !=
      text)
    std::abort();
  if (imgsync::util::ScrambleText(imgsync::util::ScrambleText(text)) != text &&
      text.find('\0') == std::string::npos) {
    std::abort();
  }
  return 0;
}
