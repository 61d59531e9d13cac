// The timed message dialog of the console presenter on Windows. The console form is for
// scripted runs there (IMGSYNC_CONSOLE=1), so it never waits: it prints the message and
// the captions on stderr and answers as the non-interactive POSIX form does.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/timed_dialog.h"

namespace imgsync::platform {

int RunConsoleTimedDialog(const TimedDialogRequest& request, bool /*interactive*/) {
  if (request.countdown_ms < 0) throw std::invalid_argument("negative countdown");
  std::string buttons;
  for (const TimedDialogButton& b : request.buttons) {
    std::string caption;
    for (char c : b.caption) {
      if (c != '&') caption += c;
    }
    buttons += " [" + caption + "]";
  }
  std::fprintf(stderr, "%s: %s\n%s\n", request.caption.c_str(), request.message.c_str(),
               buttons.c_str());
  std::fflush(stderr);
  // The countdown's end answers; a lock's end answers nothing, and neither does a dialog
  // without countdown, so those answer as Esc.
  const bool counting = request.countdown_ms > 0;
  return counting && !request.lock ? kCountdownResult : request.escape_result;
}

}  // namespace imgsync::platform
