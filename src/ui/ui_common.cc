/*
 * Text and answers that the presenters share: the application title taken from the executable's
 * path, the console renderings of a message box and of a timed dialog, and the answer an
 * unattended console dialog gives.
 */
#include <cstdio>
#include <stdexcept>

#include "ui/ui_internal.h"

namespace imgsync::ui {

std::string ApplicationTitleFromPath(const std::string& executable_path,
                                     platform::PathStyle style) {
  // The name starts after the last separator, or after the last colon when the style ends folders
  // there; e.g. "/opt/bin/imgsync.bin" gives "imgsync.bin" before the extension is cut.
  size_t start = 0;
  for (size_t i = 0; i < executable_path.size(); ++i) {
    const char c = executable_path[i];
    if (c == style.separator || (style.colon_ends_folder && c == ':')) start = i + 1;
  }
  std::string name = executable_path.substr(start);
  const size_t dot = name.rfind('.');
  // Only the last extension is cut, and a leading dot is kept: "a.tar.gz" gives "a.tar", while
  // ".profile" stays whole.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string ConsoleBoxLine(const std::string& caption, const std::string& text) {
  std::string line = caption + ": ";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      line += '\n';
      // Skipping the LF after a CR makes a CR LF pair a single line break; a lone LF is copied as
      // it is.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += text[i];
    }
  }
  return line;
}

std::string ConsoleButtonLine(const TimedDialogRequest& request) {
  std::string buttons;
  for (const TimedDialogButton& b : request.buttons) {
    buttons += " [";
    for (char c : b.caption) {
      if (c != '&') buttons += c;
    }
    buttons += "]";
  }
  return buttons;
}

void PrintConsoleTimedDialog(const TimedDialogRequest& request) {
  if (request.countdown_ms < 0) throw std::invalid_argument("negative countdown");
  std::fprintf(stderr, "%s: %s\n%s\n", request.caption.c_str(), request.message.c_str(),
               ConsoleButtonLine(request).c_str());
  std::fflush(stderr);
}

int UnattendedTimedDialogResult(const TimedDialogRequest& request) {
  const bool counting = request.countdown_ms > 0;
  // Without lock, the countdown's end is the answer even though no time passes here. A locked
  // dialog, or one without countdown, answers as Esc, which is 0 when no button takes Esc.
  return counting && !request.lock ? kCountdownResult : request.escape_result;
}

}  // namespace imgsync::ui
