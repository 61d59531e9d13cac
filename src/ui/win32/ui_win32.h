// The Windows presenters: plain Win32 windows (comctl32 progress and status bars, the
// system message box, a timed dialog of our own) and a console fallback.
#ifndef IMGSYNC_UI_WIN32_UI_WIN32_H_
#define IMGSYNC_UI_WIN32_UI_WIN32_H_

#include <memory>

#include "ui/ui.h"

namespace imgsync::ui {

// The desktop presenter. Must be created and used on one thread, which owns its windows.
std::unique_ptr<Presenter> CreateWin32Presenter();

// The timed dialog as a modal Win32 window; returns the raw result (see Presenter).
// Pumps the calling thread's messages while it is up; the thread's other top-level
// windows are disabled meanwhile and enabled again when it closes.
int RunWin32TimedDialog(const TimedDialogRequest& request);

// Window class names, for tests that look the windows up.
inline constexpr char kProgressWindowClass[] = "Tfmain";
inline constexpr char kTimedDialogClass[] = "ImgsyncTimedDialog";

}  // namespace imgsync::ui

#endif  // IMGSYNC_UI_WIN32_UI_WIN32_H_
