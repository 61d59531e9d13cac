// Command-line splitting on arbitrary bytes; parameters quoted and joined again
// must split back to themselves.
#include <cstdlib>
#include <string>

#include "shell/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> params = imgsync::shell::SplitCommandLine(line);
  std::string joined;
  for (const std::string& p : params) {
    if (p.empty() || p.find('"') != std::string::npos || p.find('\0') != std::string::npos) {
      std::abort();
    }
    joined += "\"" + p + "\" ";
  }
  if (imgsync::shell::SplitCommandLine(joined) != params) std::abort();
  (void)imgsync::shell::UsageText(line, line, imgsync::platform::kWindowsPaths);
  (void)imgsync::shell::ErrorBoxText(line);
  return 0;
}
