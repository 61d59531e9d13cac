// The timed message dialog as drawn by each UI implementation. The presenters forward
// Presenter::ShowTimedDialog here.
#ifndef IMGSYNC_UI_TIMED_DIALOG_H_
#define IMGSYNC_UI_TIMED_DIALOG_H_

#include "ui/ui.h"

namespace imgsync::ui {

// A modal Qt dialog; needs a QApplication. Returns the raw result (see Presenter).
int RunQtTimedDialog(const TimedDialogRequest& request);
// The console form: prints the message and the captions; reads an answer by accelerator
// letter only when interactive (stdin is a terminal), else answers as the countdown's end
// (or, without countdown, as Esc) would.
int RunConsoleTimedDialog(const TimedDialogRequest& request, bool interactive);

}  // namespace imgsync::ui

#endif  // IMGSYNC_UI_TIMED_DIALOG_H_
