/*
 * POSIX versions of terminal.h's calls: a terminal test for stdout, a byte count read from the
 * Linux per-process io file, a password read on /dev/tty with echo off and the settings restored
 * afterwards, and conversions between local time, epoch seconds and a file's modification time
 * with milliseconds.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/terminal.h"

namespace imgsync::platform {

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool SetStdoutBinary() { return true; }  // no text mode here

std::optional<uint64_t> BytesReadSoFar() {
  std::ifstream in("/proc/self/io");  // Linux only
  std::string key;
  uint64_t value = 0;
  // Each line reads "key: number"; a missing file or the first pair that fails to parse ends the
  // loop with nullopt.
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

bool ReadPasswordFromTerminal(const std::string& prompt, base::SecretString* password) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios saved;
  const bool have_settings = tcgetattr(fd, &saved) == 0;
  if (have_settings) {
    struct termios quiet = saved;
    // ECHONL still echoes the newline, so the cursor moves on after Enter while the typed
    // characters stay hidden.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!write(fd, prompt.data(), prompt.size());
  base::SecretString line;
  bool ok = false;
  char c = 0;
  for (;;) {
    const ssize_t n = read(fd, &c, 1);
    // A signal during the read retries the read; any other error or end of input ends the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n') {
      ok = true;
      break;
    }
    line.push_back(c);
  }
  base::SecureZero(&c, sizeof c);
  if (have_settings) tcsetattr(fd, TCSAFLUSH, &saved);
  close(fd);
  if (!line.empty() && line.view().back() == '\r') line.RemoveSuffix(1);
  // A line cut off by end of input rather than Enter is still accepted when it holds something.
  if (!ok && line.empty()) return false;  // end of input before anything was typed
  *password = std::move(line);
  return true;
}

std::optional<std::time_t> LocalTimeToEpoch(const LocalTime& local) {
  struct tm parts;
  std::memset(&parts, 0, sizeof parts);
  parts.tm_year = local.year - 1900;
  parts.tm_mon = local.month - 1;
  parts.tm_mday = local.day;
  parts.tm_hour = local.hour;
  parts.tm_min = local.minute;
  parts.tm_sec = local.second;
  // -1 lets mktime settle daylight saving from the zone rules; errno tells a failure apart from
  // the valid -1, one second before the epoch.
  parts.tm_isdst = -1;
  errno = 0;
  const std::time_t t = mktime(&parts);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return t;
}

bool SetFileLastWriteTime(const std::string& path, std::time_t t, int millisecond) {
  struct timespec times[2];
  times[0].tv_sec = t;
  times[0].tv_nsec = static_cast<long>(millisecond) * 1000000L;
  times[1] = times[0];
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool FileLastWriteTime(const std::string& path, std::time_t* t, int* millisecond) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *t = st.st_mtim.tv_sec;
  *millisecond = static_cast<int>(st.st_mtim.tv_nsec / 1000000L);
  return true;
}

}  // namespace imgsync::platform
