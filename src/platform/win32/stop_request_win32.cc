#include "platform/win32/stop_request_win32.h"

#include "platform/stop_request.h"

namespace imgsync::platform {
namespace win32 {

// Runs on a thread that the system starts for each event, so it only touches the flag.
BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    // After a close, log-off or shut-down event the system ends the process soon after this
    // returns, whatever it answers; the run gets only that moment to reach a stopping point.
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  // A second request is the user insisting: the default routine ends the process, as the
  // second signal does on POSIX.
  if (StopRequested()) return FALSE;
  RequestStop();
  return TRUE;
}

}  // namespace win32

void WatchForStopRequests() {
  static const bool installed = ::SetConsoleCtrlHandler(win32::OnConsoleControl, TRUE) != FALSE;
  (void)installed;
}

}  // namespace imgsync::platform
