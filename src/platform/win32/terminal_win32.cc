// platform/terminal.h on the Win32 console and file API.
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/terminal.h"
#include "platform/win32/windows_api.h"

namespace imgsync::platform {
namespace {

using win32::MakeHandle;
using win32::UniqueHandle;

// Seconds between 1601-01-01 (FILETIME's origin) and 1970-01-01.
constexpr int64_t kEpochDifferenceSeconds = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10000000LL;

DWORD saved_output_mode = 0;
void RestoreOutputMode() { ::SetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), saved_output_mode); }

// The console itself, as /dev/tty is on POSIX: the same whatever the standard handles point at.
UniqueHandle OpenConsole(const char* name) {
  return MakeHandle(::CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
}

// Console output takes UTF-16 so that the prompt shows as the ANSI code page means it,
// whatever the console's own code page is.
void WriteToConsole(HANDLE console, const std::string& text) {
  if (text.empty()) return;
  const int n =
      ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  DWORD written = 0;
  ::WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

std::optional<FILETIME> ToFileTime(std::time_t t) {
  const int64_t seconds = static_cast<int64_t>(t) + kEpochDifferenceSeconds;
  if (seconds < 0 || seconds > INT64_MAX / kTicksPerSecond) return std::nullopt;
  ULARGE_INTEGER ticks;
  ticks.QuadPart = static_cast<uint64_t>(seconds * kTicksPerSecond);
  FILETIME ft;
  ft.dwLowDateTime = ticks.LowPart;
  ft.dwHighDateTime = ticks.HighPart;
  return ft;
}

}  // namespace

// A console that cannot take the escape sequences a progress bar is drawn with (before
// Windows 10) counts as none: the bar would print them as text. A redirected stream or the
// NUL device is no console at all.
std::optional<uint64_t> BytesReadSoFar() {
  IO_COUNTERS counters{};
  if (!::GetProcessIoCounters(::GetCurrentProcess(), &counters)) return std::nullopt;
  return counters.ReadTransferCount;
}

bool SetStdoutBinary() { return _setmode(_fileno(stdout), _O_BINARY) != -1; }

bool StdoutIsTerminal() {
  static const bool terminal = [] {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) {
      return false;
    }
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    if (!::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    // The console outlives this process; the shell that runs next expects its old mode.
    saved_output_mode = mode;
    std::atexit(RestoreOutputMode);
    return true;
  }();
  return terminal;
}

bool ReadPasswordFromTerminal(const std::string& prompt, base::SecretString* password) {
  UniqueHandle in = OpenConsole("CONIN$");
  UniqueHandle out = OpenConsole("CONOUT$");
  DWORD saved = 0;
  if (!in || !out || !::GetConsoleMode(in.get(), &saved)) return false;
  // Line input keeps the console's own editing (backspace) while nothing is shown.
  const DWORD quiet = (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT;
  if (!::SetConsoleMode(in.get(), quiet)) return false;
  WriteToConsole(out.get(), prompt);
  // Read as UTF-16, one character at a time, and stored in the ANSI code page, the form every
  // other text of the program (the setting the password is compared with) has. Each
  // character's bytes go straight into the secret buffer and the scratch is wiped.
  base::SecretString line;
  bool ok = false;
  wchar_t c = 0;
  char bytes[8];
  for (;;) {
    DWORD n = 0;
    if (!::ReadConsoleW(in.get(), &c, 1, &n, nullptr) || n == 0) break;
    if (c == L'\n') {
      ok = true;
      break;
    }
    const int k = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, &c, 1, bytes, sizeof bytes,
                                        nullptr, nullptr);
    for (int i = 0; i < k; ++i) line.push_back(bytes[i]);
  }
  base::SecureZero(&c, sizeof c);
  base::SecureZero(bytes, sizeof bytes);
  ::SetConsoleMode(in.get(), saved);
  WriteToConsole(out.get(), "\r\n");  // the line end that the unechoed Enter did not show
  if (!line.empty() && line.view().back() == '\r') line.RemoveSuffix(1);
  if (!ok && line.empty()) return false;
  *password = std::move(line);
  return true;
}

// The inverse of WinEnv::ToLocalTime: the same zone rules, so a time shown and a time given
// back name the same moment.
std::optional<std::time_t> LocalTimeToEpoch(const LocalTime& local) {
  if (local.year < 1601 || local.year > 30827) return std::nullopt;
  SYSTEMTIME wall = {};
  wall.wYear = static_cast<WORD>(local.year);
  wall.wMonth = static_cast<WORD>(local.month);
  wall.wDay = static_cast<WORD>(local.day);
  wall.wHour = static_cast<WORD>(local.hour);
  wall.wMinute = static_cast<WORD>(local.minute);
  wall.wSecond = static_cast<WORD>(local.second);
  SYSTEMTIME utc;
  FILETIME ft;
  // The first conversion checks the date, which the zone conversion need not do.
  if (!::SystemTimeToFileTime(&wall, &ft) ||
      !::TzSpecificLocalTimeToSystemTime(nullptr, &wall, &utc) ||
      !::SystemTimeToFileTime(&utc, &ft)) {
    return std::nullopt;
  }
  ULARGE_INTEGER ticks;
  ticks.LowPart = ft.dwLowDateTime;
  ticks.HighPart = ft.dwHighDateTime;
  return static_cast<std::time_t>(static_cast<int64_t>(ticks.QuadPart / kTicksPerSecond) -
                                  kEpochDifferenceSeconds);
}

bool SetFileLastWriteTime(const std::string& path, std::time_t t, int millisecond) {
  std::optional<FILETIME> ft = ToFileTime(t);
  if (!ft) return false;
  ULARGE_INTEGER ticks;
  ticks.LowPart = ft->dwLowDateTime;
  ticks.HighPart = ft->dwHighDateTime;
  ticks.QuadPart += static_cast<uint64_t>(millisecond) * (kTicksPerSecond / 1000);
  ft->dwLowDateTime = ticks.LowPart;
  ft->dwHighDateTime = ticks.HighPart;
  // Backup semantics: a folder opens too, as utimensat takes one.
  UniqueHandle file = MakeHandle(::CreateFileA(
      path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file && ::SetFileTime(file.get(), nullptr, &*ft, &*ft) != FALSE;
}

bool FileLastWriteTime(const std::string& path, std::time_t* t, int* millisecond) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
  ULARGE_INTEGER ticks;
  ticks.LowPart = data.ftLastWriteTime.dwLowDateTime;
  ticks.HighPart = data.ftLastWriteTime.dwHighDateTime;
  *t = static_cast<std::time_t>(static_cast<int64_t>(ticks.QuadPart / kTicksPerSecond) -
                                kEpochDifferenceSeconds);
  *millisecond = static_cast<int>(ticks.QuadPart % kTicksPerSecond / (kTicksPerSecond / 1000));
  return true;
}

}  // namespace imgsync::platform
