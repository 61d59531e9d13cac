// Code-set conversion on Windows: named code sets are the system's code pages, converted
// through UTF-16. UTF-8 is decoded and encoded here, so that a bad or cut-off sequence
// becomes exactly one replacement character, as the POSIX form does.
#include <algorithm>
#include <cctype>
#include <climits>
#include <string>

#include "platform/text_codeset.h"
#include "platform/win32/windows_api.h"  // before the other Windows headers

namespace imgsync::platform {
namespace {

constexpr UINT kUtf8 = CP_UTF8;
constexpr UINT kUnknown = 0;
constexpr wchar_t kBad = 0xFFFD;  // stands for an input character that could not be read

// Upper-cases a code-set name and drops '-', '_' and blanks, so "utf-8", "UTF_8" and "Utf 8" all
// become "UTF8"; dots stay.
std::string Normalized(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Maps a code-set name to a Windows code page number, or kUnknown (0). Both "windows-1252" and
// "cp1252" give 1252 through the prefix rule; a bare prefix, a non-digit or more than five digits
// falls through to kUnknown.
UINT CodePageOf(const std::string& name) {
  const std::string n = Normalized(name);
  if (n == "UTF8") return kUtf8;
  if (n == "ISO88591" || n == "LATIN1" || n == "L1") return 28591;
  if (n == "ISO885915" || n == "LATIN9") return 28605;
  if (n == "ASCII" || n == "USASCII" || n == "ANSIX3.41968") return 20127;
  for (const char* prefix : {"WINDOWS", "CP"}) {
    const std::string p = prefix;
    if (n.size() > p.size() && n.compare(0, p.size(), p) == 0) {
      const std::string digits = n.substr(p.size());
      if (digits.size() <= 5 && digits.find_first_not_of("0123456789") == std::string::npos) {
        return static_cast<UINT>(std::stoul(digits));
      }
    }
  }
  return kUnknown;
}

// Bytes a sequence with this lead byte should span. Continuation bytes (0x80 to 0xBF), 0xC0 and
// 0xC1 (which could only start overlong forms) and 0xF5 and above give 1, which DecodeUtf8 turns
// into one kBad.
int Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Code points above 0xFFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, whose top ten
// bits give 0xD83D and bottom ten 0xDE00.
void AppendUtf16(char32_t cp, std::wstring* out) {
  if (cp < 0x10000) {
    out->push_back(static_cast<wchar_t>(cp));
  } else {
    cp -= 0x10000;
    out->push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  }
}

std::wstring DecodeUtf8(const std::string& text) {
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const int len = Utf8SequenceLength(lead);
    if (len == 1) {
      out.push_back(lead < 0x80 ? static_cast<wchar_t>(lead) : kBad);
      ++i;
      continue;
    }
    // Keeps only the lead byte's payload bits: for len 3 the mask is 0xFF >> 4 = 0x0F.
    char32_t cp = lead & (0xFF >> (len + 1));
    bool ok = i + len <= text.size();
    for (int k = 1; ok && k < len; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms (below the smallest value the length must carry), values past U+10FFFF and
    // surrogate halves are rejected like broken bytes.
    const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      AppendUtf16(cp, &out);
      i += len;
    } else {
      out.push_back(kBad);  // the whole (possibly cut-off) sequence
      // Moves past the whole claimed length but never beyond the end, so a trailing cut-off E2 82
      // yields a single kBad.
      i += std::min<size_t>(len, text.size() - i);
    }
  }
  return out;
}

// kBad from the decoder and any unpaired surrogate become the caller's one replacement byte rather
// than an encoded U+FFFD.
std::string EncodeUtf8(const std::wstring& wide, char replacement) {
  std::string out;
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t cp = wide[i];
    if (cp == kBad) {
      out += replacement;
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      out += replacement;
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace

// The ANSI code page named in a form CodePageOf reads back, such as "CP1252"; computed once on
// first call.
const std::string& AnsiCodeSet() {
  static const std::string codeset =
      ::GetACP() == CP_UTF8 ? std::string("UTF-8") : "CP" + std::to_string(::GetACP());
  return codeset;
}

// Names the table knows compare by number, so "cp1252" and "windows-1252" match; otherwise the
// normalized spellings must agree.
bool SameCodeSet(const std::string& a, const std::string& b) {
  const UINT ca = CodePageOf(a), cb = CodePageOf(b);
  if (ca != kUnknown && cb != kUnknown) return ca == cb;
  return Normalized(a) == Normalized(b);
}

std::string ConvertCodeSet(const std::string& text, const std::string& from, const std::string& to,
                           char replacement) {
  // Whenever a conversion cannot be done (unknown or invalid code page, text too long for the
  // API's int length, a failed measuring call) the input comes back unchanged.
  if (text.empty() || text.size() > INT_MAX) return text;
  const UINT src = CodePageOf(from), dst = CodePageOf(to);
  if (src == kUnknown || dst == kUnknown) return text;
  if (src != kUtf8 && !::IsValidCodePage(src)) return text;
  if (dst != kUtf8 && !::IsValidCodePage(dst)) return text;

  std::wstring wide;
  if (src == kUtf8) {
    wide = DecodeUtf8(text);
  } else {
    const int len = static_cast<int>(text.size());
    const int n = ::MultiByteToWideChar(src, 0, text.data(), len, nullptr, 0);
    if (n <= 0) return text;
    wide.resize(static_cast<size_t>(n));
    ::MultiByteToWideChar(src, 0, text.data(), len, wide.data(), n);
  }
  // UTF-8 output goes through EncodeUtf8, so bad input appears as the replacement character.
  if (dst == kUtf8) return EncodeUtf8(wide, replacement);
  if (wide.empty() || wide.size() > INT_MAX) return std::string();
  const int wlen = static_cast<int>(wide.size());
  // A one-character default string: with best fit off, characters the target code page lacks
  // become the replacement.
  const char def[2] = {replacement, '\0'};
  const int n =
      ::WideCharToMultiByte(dst, WC_NO_BEST_FIT_CHARS, wide.data(), wlen, nullptr, 0, def, nullptr);
  if (n <= 0) return text;
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(dst, WC_NO_BEST_FIT_CHARS, wide.data(), wlen, out.data(), n, def, nullptr);
  return out;
}

}  // namespace imgsync::platform
