// The command line as one text, the way the desktop system reports it: Linux keeps the
// arguments apart (/proc/self/cmdline, each ended by a NUL), so they are joined by blanks,
// and an argument that would otherwise split or vanish when the line is parsed again is
// wrapped in double quotes.
#include <string>

#include "platform/posix/env_posix.h"

namespace imgsync::platform {
namespace {

bool NeedsQuotes(const std::string& arg) {
  if (arg.empty()) return true;
  for (unsigned char c : arg) {
    if (c >= 1 && c <= ' ') return true;
  }
  return false;
}

}  // namespace

std::string PosixEnv::RawCommandLine() {
  std::string contents;
  if (!ReadFile("/proc/self/cmdline", &contents)) return std::string();
  std::string line;
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\0', start);
    if (end == std::string::npos) end = contents.size();
    const std::string arg = contents.substr(start, end - start);
    if (!line.empty()) line += ' ';
    line += NeedsQuotes(arg) ? "\"" + arg + "\"" : arg;
    start = end + 1;
  }
  return line;
}

}  // namespace imgsync::platform
