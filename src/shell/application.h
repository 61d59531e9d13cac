// The program's entry work once the application object exists: the main window, its
// creation handler and the framework's handling of an error that escapes it.
#ifndef IMGSYNC_SHELL_APPLICATION_H_
#define IMGSYNC_SHELL_APPLICATION_H_

#include <functional>
#include <string>

#include "sync/progress_view.h"
#include "ui/ui.h"

namespace imgsync::shell {

// The copy run as FormCreate calls it (sync::CopyImages in the program; tests pass their
// own). May throw; see RunApplication.
using CopyRun = std::function<void(const std::string& source, const std::string& destination,
                                   sync::ProgressView& view)>;

// Caption and flags of the usage and not-found boxes: OK, information icon, topmost.
inline constexpr char kUsageCaption[] = "Usage";
inline constexpr unsigned kUsageBoxFlags = ui::kMbOk | ui::kMbIconInformation | ui::kMbTopmost;

// The main window's creation handler: checks the command line (platform::Env's raw
// command line, executable path and file test), shows the usage or a not-found box, or
// shows window and runs copy. Returning normally means termination is requested; an
// exception from copy passes through unchanged.
void FormCreate(ui::Presenter& presenter, ui::ProgressWindow& window, const CopyRun& copy);

// Creates the main window and runs FormCreate the way the window framework's creation
// wrapper does: a std::exception (or anything else) that escapes is shown in the error
// box (the message with the full-stop rule, the application title as caption, the error
// icon) and the window then stays until the user closes it. Returns the exit code: 0,
// whatever happened.
int RunApplication(ui::Presenter& presenter, const CopyRun& copy);

}  // namespace imgsync::shell

#endif  // IMGSYNC_SHELL_APPLICATION_H_
