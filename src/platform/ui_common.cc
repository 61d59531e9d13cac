/*
 * Helpers for the presenters: a program title from an executable path, and a message box as one
 * console line.
 */
#include "platform/ui_internal.h"

namespace imgsync::platform {

std::string ApplicationTitleFromPath(const std::string& executable_path, PathStyle style) {
  size_t start = 0;
  for (size_t i = 0; i < executable_path.size(); ++i) {
    const char c = executable_path[i];
    // The last separator wins: "C:\bin\imgsync.exe" with colon_ends_folder gives start 7, so
    // "imgsync.exe".
    if (c == style.separator || (style.colon_ends_folder && c == ':')) start = i + 1;
  }
  std::string name = executable_path.substr(start);
  const size_t dot = name.rfind('.');
  // dot > 0 keeps a name such as ".profile" whole.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string ConsoleBoxLine(const std::string& caption, const std::string& text) {
  std::string line = caption + ": ";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      line += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += text[i];
    }
  }
  return line;
}

}  // namespace imgsync::platform
