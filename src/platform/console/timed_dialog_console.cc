// Placeholder until the timed dialog lands.
#include "platform/timed_dialog.h"

namespace imgsync::platform {
int RunConsoleTimedDialog(const TimedDialogSpec& spec, bool) {
  return spec.countdown_ms > 0 ? kCountdownResult : spec.escape_result;
}
}  // namespace imgsync::platform
