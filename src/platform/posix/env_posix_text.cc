// Text and time: the code page is the locale's code set (iconv); the clock is the
// system's real-time clock in local time.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <memory>

#include "platform/posix/env_posix.h"
#include "platform/text_codeset.h"

namespace imgsync::platform {
namespace {

std::string NormalizedCodeSetName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::string DetectAnsiCodeSet() {
  // A private locale object instead of setlocale(): reading the user's code set must not
  // switch the whole process (number formatting included) to the user's locale.
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  std::string codeset;
  if (loc != static_cast<locale_t>(nullptr)) {
    const char* name = ::nl_langinfo_l(CODESET, loc);
    if (name != nullptr) codeset = name;
    ::freelocale(loc);
  }
  const std::string normalized = NormalizedCodeSetName(codeset);
  // The C/POSIX locale names plain ASCII; treating it as UTF-8 keeps accented codes intact
  // when no locale is configured (services, CI).
  if (codeset.empty() || normalized == "ANSIX3.41968" || normalized == "ASCII" ||
      normalized == "USASCII") {
    return "UTF-8";
  }
  return codeset;
}

struct IconvCloser {
  void operator()(void* cd) const { ::iconv_close(static_cast<iconv_t>(cd)); }
};

// Length of the UTF-8 sequence that starts with byte b (1 for a stray byte).
size_t Utf8SequenceLength(unsigned char b) {
  if (b >= 0xF0 && b <= 0xF4) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC2) return 2;
  return 1;
}

LocalTime FromTm(const struct tm& tm, int millisecond) {
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = millisecond;
  return t;
}

}  // namespace

const std::string& AnsiCodeSet() {
  static const std::string codeset = DetectAnsiCodeSet();
  return codeset;
}

bool SameCodeSet(const std::string& a, const std::string& b) {
  return NormalizedCodeSetName(a) == NormalizedCodeSetName(b);
}

std::string ConvertCodeSet(const std::string& text, const std::string& from, const std::string& to,
                           char replacement) {
  if (text.empty()) return text;
  iconv_t raw = ::iconv_open(to.c_str(), from.c_str());
  if (raw == reinterpret_cast<iconv_t>(-1)) return text;
  std::unique_ptr<void, IconvCloser> cd(raw);
  const bool from_utf8 = SameCodeSet(from, "UTF-8");

  std::string out;
  out.reserve(text.size() * 2);
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char buf[1024];
  while (in_left > 0) {
    char* dst = buf;
    size_t dst_left = sizeof buf;
    size_t rc = ::iconv(raw, &in, &in_left, &dst, &dst_left);
    out.append(buf, dst - buf);
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ (not representable, or invalid input) or EINVAL (truncated sequence at the
    // end): one replacement character stands for the whole input character.
    size_t skip = from_utf8 ? Utf8SequenceLength(static_cast<unsigned char>(*in)) : 1;
    if (skip > in_left) skip = in_left;
    in += skip;
    in_left -= skip;
    out += replacement;
    ::iconv(raw, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
  }
  // Flush a stateful encoder's closing sequence.
  char* dst = buf;
  size_t dst_left = sizeof buf;
  ::iconv(raw, nullptr, nullptr, &dst, &dst_left);
  out.append(buf, dst - buf);
  return out;
}

std::string PosixEnv::AnsiToUtf8(const std::string& text) {
  const std::string& ansi = AnsiCodeSet();
  if (SameCodeSet(ansi, "UTF-8")) return text;
  return ConvertCodeSet(text, ansi, "UTF-8");
}

std::string PosixEnv::Utf8ToAnsi(const std::string& text) {
  const std::string& ansi = AnsiCodeSet();
  if (SameCodeSet(ansi, "UTF-8")) return text;
  return ConvertCodeSet(text, "UTF-8", ansi);
}

LocalTime PosixEnv::Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::localtime_r(&ts.tv_sec, &tm);
  return FromTm(tm, static_cast<int>(ts.tv_nsec / 1000000));
}

LocalTime PosixEnv::ToLocalTime(std::time_t t) {
  struct tm tm;
  if (::localtime_r(&t, &tm) == nullptr) return LocalTime{};
  return FromTm(tm, 0);
}

}  // namespace imgsync::platform
