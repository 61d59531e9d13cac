// The timed message dialog of the console presenter on Windows. The console form is for
// scripted runs there (IMGSYNC_CONSOLE=1), so it never waits: it prints the message and
// the captions on stderr and answers as the non-interactive POSIX form does.
#include "ui/timed_dialog.h"
#include "ui/ui_internal.h"

namespace imgsync::ui {

int RunConsoleTimedDialog(const TimedDialogRequest& request, bool /*interactive*/) {
  PrintConsoleTimedDialog(request);
  return UnattendedTimedDialogResult(request);
}

}  // namespace imgsync::ui
