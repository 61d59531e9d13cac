// The program's entry work once the application object exists: the main window, its
// creation handler and the framework's handling of an error that escapes it.
#ifndef IMGSYNC_SHELL_APPLICATION_H_
#define IMGSYNC_SHELL_APPLICATION_H_

#include <functional>
#include <optional>
#include <string>

#include "sync/copy_images.h"
#include "sync/progress_view.h"
#include "ui/ui.h"

namespace imgsync::shell {

// The copy run as FormCreate calls it (sync::CopyImages in the program; tests pass their
// own). Should it throw anyway, RunApplication takes that as a kError outcome.
using CopyRun = std::function<sync::RunOutcome(
    const std::string& source, const std::string& destination, sync::ProgressView& view)>;

// How long a failure stays on screen unless the user closes it sooner.
inline constexpr int kFailureDialogMs = 30000;

// Caption and flags of the usage and not-found boxes: OK, information icon, topmost.
inline constexpr char kUsageCaption[] = "Usage";
inline constexpr unsigned kUsageBoxFlags = ui::kMbOk | ui::kMbIconInformation | ui::kMbTopmost;

// The main window's creation handler: checks the command line (platform::Env's raw
// command line, executable path and file test), shows the usage or a not-found box and
// returns nothing, or shows window and returns what copy returns. An exception from copy
// passes through unchanged.
std::optional<sync::RunOutcome> FormCreate(ui::Presenter& presenter, ui::ProgressWindow& window,
                                           const CopyRun& copy);

// Creates the main window, runs FormCreate, and makes sure a failure is seen before the
// window goes:
// - an error (kError, or anything thrown) is shown in the error box: "<file>: <message>"
//   with the full-stop rule, on a display followed by what the destination holds now; the
//   application title as caption, the error icon;
// - a "FAIL:" status (but a stop the user asked for) stays on a display in the timed
//   dialog, for kFailureDialogMs or until closed, with what the destination holds now; on a
//   console the status line already is the last line, and nothing more is shown.
// Then the window closes. Returns the exit code: 0, whatever happened.
int RunApplication(ui::Presenter& presenter, const CopyRun& copy);

}  // namespace imgsync::shell

#endif  // IMGSYNC_SHELL_APPLICATION_H_
