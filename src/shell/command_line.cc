/*
 * Splits the raw command line into parameters and builds the usage-box and error-box texts;
 * FormCreate uses SplitCommandLine and UsageText, RunApplication uses ErrorBoxText.
 */
#include "shell/command_line.h"

namespace imgsync::shell {
namespace {

bool IsSeparator(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 1 && u <= ' ';
}

constexpr size_t kMaxCommandLineInUsage = 255;

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> params;
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    // Separators and empty quoted parameters before the next parameter.
    for (;;) {
      while (i < n && IsSeparator(line[i])) ++i;
      // A quote pair standing alone is skipped with the separators, so "" never counts as a
      // parameter.
      if (i + 1 < n && line[i] == '"' && line[i + 1] == '"') {
        i += 2;
      } else {
        break;
      }
    }
    // A NUL byte ends the line just as its end does.
    if (i >= n || line[i] == '\0') break;
    std::string param;
    while (i < n && line[i] != '\0' && !IsSeparator(line[i])) {
      if (line[i] == '"') {
        ++i;
        while (i < n && line[i] != '\0' && line[i] != '"') param += line[i++];
        if (i < n && line[i] == '"') ++i;
      } else {
        param += line[i++];
      }
    }
    // A lone quote at the very end yields nothing; like the run-time, counting stops there.
    if (param.empty()) break;
    params.push_back(std::move(param));
  }
  return params;
}

std::string ExtractFileName(const std::string& path, platform::PathStyle style) {
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    // The last separator (or colon, where the style has one) wins: with '\' as separator,
    // "C:\bin\imgsync.exe" gives "imgsync.exe".
    if (path[i] == style.separator || (style.colon_ends_folder && path[i] == ':')) start = i + 1;
  }
  return path.substr(start);
}

std::string UsageText(const std::string& raw_command_line, const std::string& executable_path,
                      platform::PathStyle style) {
  return raw_command_line.substr(0, kMaxCommandLineInUsage) +
         "\r\nFormat: " + ExtractFileName(executable_path, style) + " Source.DB Destiny.DB";
}

std::string ErrorBoxText(const std::string& message) {
  // The unsigned cast makes any byte of 0x80 or above, such as an accented last letter in the ANSI
  // code page, get a full stop too.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') {
    return message + ".";
  }
  return message;
}

}  // namespace imgsync::shell
