// The console's part in stop requests on Windows (platform/stop_request.h).
#ifndef IMGSYNC_PLATFORM_WIN32_STOP_REQUEST_WIN32_H_
#define IMGSYNC_PLATFORM_WIN32_STOP_REQUEST_WIN32_H_

#include "platform/win32/windows_api.h"

namespace imgsync::platform::win32 {

// The console control routine that WatchForStopRequests installs; named here so that tests
// can call it without sending a real Ctrl+C, which would reach every process of the console.
// Ctrl+C, Ctrl+Break and the close, log-off and shut-down events request a stop and count
// as handled; once a stop is requested, the next event is left to the system's own routine,
// which ends the process.
BOOL WINAPI OnConsoleControl(DWORD event);

}  // namespace imgsync::platform::win32

#endif  // IMGSYNC_PLATFORM_WIN32_STOP_REQUEST_WIN32_H_
