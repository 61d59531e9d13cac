// ASCII case rules: only a to z and A to Z change case, whatever the locale or
// code page, as the names in INI files and the SQL keywords compare.
#ifndef IMGSYNC_BASE_ASCII_H_
#define IMGSYNC_BASE_ASCII_H_

#include <string>
#include <string_view>

namespace imgsync::base {

[[nodiscard]] inline char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

[[nodiscard]] inline std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

[[nodiscard]] inline bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

}  // namespace imgsync::base

#endif  // IMGSYNC_BASE_ASCII_H_
