// The command line as one text, the way the desktop system reports it: Linux keeps the
// arguments apart (/proc/self/cmdline, each ended by a NUL), so they are joined by blanks,
// and an argument that would otherwise split or vanish when the line is parsed again is
// wrapped in double quotes.
#include <optional>
#include <string>
#include <vector>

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

std::optional<std::vector<std::string>> PosixEnv::ReceivedArguments() {
  std::string contents;
  if (!ReadFile("/proc/self/cmdline", &contents)) return std::vector<std::string>();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\0', start);
    if (end == std::string::npos) end = contents.size();
    args.push_back(contents.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string PosixEnv::RawCommandLine() {
  std::string line;
  for (const std::string& arg : ReceivedArguments().value_or(std::vector<std::string>())) {
    if (!line.empty()) line += ' ';
    line += NeedsQuotes(arg) ? "\"" + arg + "\"" : arg;
  }
  return line;
}

}  // namespace imgsync::platform
