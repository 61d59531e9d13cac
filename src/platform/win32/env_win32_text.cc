#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/env_win32.h"
#include "platform/win32/windows_api.h"  // before the other Windows headers

namespace imgsync::platform {
namespace {

std::wstring ToWide(UINT code_page, const std::string& text) {
  if (text.empty() || text.size() > INT_MAX) return std::wstring();
  int len = static_cast<int>(text.size());
  int n = ::MultiByteToWideChar(code_page, 0, text.data(), len, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(code_page, 0, text.data(), len, wide.data(), n);
  return wide;
}

// Characters the code page lacks become its default character ('?'), not a look-alike
// ("best fit" would turn an omega into an 'O').
std::string FromWide(UINT code_page, const std::wstring& wide) {
  if (wide.empty() || wide.size() > INT_MAX) return std::string();
  int len = static_cast<int>(wide.size());
  DWORD flags = code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  int n = ::WideCharToMultiByte(code_page, flags, wide.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(code_page, flags, wide.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

LocalTime FromSystemTime(const SYSTEMTIME& st) {
  LocalTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.millisecond = st.wMilliseconds;
  return t;
}

}  // namespace

std::string WinEnv::AnsiToUtf8(const std::string& text) {
  return FromWide(CP_UTF8, ToWide(CP_ACP, text));
}

std::string WinEnv::Utf8ToAnsi(const std::string& text) {
  return FromWide(CP_ACP, ToWide(CP_UTF8, text));
}

LocalTime WinEnv::Now() {
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  return FromSystemTime(st);
}

LocalTime WinEnv::ToLocalTime(std::time_t t) {
  // FILETIME counts 100 ns steps from 1601-01-01 UTC; earlier times cannot be shown.
  constexpr int64_t kEpochDifferenceSeconds = 11644473600LL;
  int64_t seconds = static_cast<int64_t>(t) + kEpochDifferenceSeconds;
  if (seconds < 0) seconds = 0;
  ULARGE_INTEGER ticks;
  ticks.QuadPart = static_cast<uint64_t>(seconds) * 10000000ULL;
  FILETIME ft;
  ft.dwLowDateTime = ticks.LowPart;
  ft.dwHighDateTime = ticks.HighPart;
  SYSTEMTIME utc, local;
  if (!::FileTimeToSystemTime(&ft, &utc)) return LocalTime{};
  // The zone's rule for that date (daylight saving included), as the C library's
  // localtime applies it, rather than today's offset.
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    FILETIME local_ft;
    if (!::FileTimeToLocalFileTime(&ft, &local_ft) || !::FileTimeToSystemTime(&local_ft, &local)) {
      return FromSystemTime(utc);
    }
  }
  return FromSystemTime(local);
}

std::string WinEnv::RawCommandLine() {
  const char* line = ::GetCommandLineA();
  return line == nullptr ? std::string() : std::string(line);
}

// The system hands a program one line; how it splits into parameters is the run-time's
// rule (shell/command_line.cc), not the system's.
std::optional<std::vector<std::string>> WinEnv::ReceivedArguments() { return std::nullopt; }

}  // namespace imgsync::platform
