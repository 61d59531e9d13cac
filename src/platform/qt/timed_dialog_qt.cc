// Placeholder until the timed dialog lands.
#include "platform/timed_dialog.h"

namespace imgsync::platform {
int RunQtTimedDialog(const TimedDialogSpec& spec) { return RunConsoleTimedDialog(spec, false); }
}  // namespace imgsync::platform
