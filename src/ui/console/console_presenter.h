// The presenter for a machine without a reachable display (SSH, CI): status texts go to
// standard output, message boxes to standard error as "Caption: text".
#ifndef IMGSYNC_UI_CONSOLE_CONSOLE_PRESENTER_H_
#define IMGSYNC_UI_CONSOLE_CONSOLE_PRESENTER_H_

#include <cstdio>
#include <memory>

#include "ui/ui.h"

namespace imgsync::ui {

struct ConsoleStreams {
  std::FILE* out;  // status texts; not owned, must outlive the presenter
  std::FILE* err;  // message boxes; not owned, must outlive the presenter
  // On a terminal the status is one line redrawn in place, with a bar; otherwise every
  // status text is a line of its own and the bar is not drawn.
  bool out_is_terminal;
  // Dialogs wait for an answer only when standard input is a terminal.
  bool in_is_terminal;
};

// Windows created by this presenter must not outlive it.
std::unique_ptr<Presenter> CreateConsolePresenter(const ConsoleStreams& streams);

}  // namespace imgsync::ui

#endif  // IMGSYNC_UI_CONSOLE_CONSOLE_PRESENTER_H_
