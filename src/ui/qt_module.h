// The Qt half of the user interface as imgsync uses it on Linux: a module of its own
// (libimgsync_ui_qt.so), loaded only when a display may be reachable, so that a console run
// (SSH, cron, CI) maps no Qt library at all. Both sides are built together by one compiler,
// so C++ types cross the entry point; its name carries a version so that a module left over
// from another build is refused instead of being called the wrong way.
#ifndef IMGSYNC_UI_QT_MODULE_H_
#define IMGSYNC_UI_QT_MODULE_H_

#include "ui/ui.h"

namespace imgsync::ui {

inline constexpr char kQtModuleEntryName[] = "imgsync_create_qt_presenter_v1";

// The module's entry point. Returns a presenter the caller owns (delete it; the module
// stays loaded until the process ends), or null when no display could be reached after all
// (the caller then takes the console). argv0 must outlive the presenter. request_stop is what
// closing the window during a run calls: the module has its own copy of the platform
// library, so the program's stop flag has to be handed over.
using QtModuleEntry = Presenter* (*)(char* argv0, void (*request_stop)());

// Whether Qt is worth trying: a display variable (DISPLAY, WAYLAND_DISPLAY) or a platform
// asked for (QT_QPA_PLATFORM) is set and not empty. Without any, the display plugins can only
// fail, noisily.
bool DisplayMayBeReachable();

}  // namespace imgsync::ui

#endif  // IMGSYNC_UI_QT_MODULE_H_
