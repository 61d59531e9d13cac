// A request to stop the work in progress: Ctrl+C, a termination request from the system
// (SIGINT and SIGTERM here; the console's Ctrl+C, close and shut-down events on Windows), or
// the user closing the progress window. Work that must not be cut half-way polls
// StopRequested() at points where it can stop cleanly; nothing is interrupted for it.
#ifndef IMGSYNC_PLATFORM_STOP_REQUEST_H_
#define IMGSYNC_PLATFORM_STOP_REQUEST_H_

namespace imgsync::platform {

// Installs the handlers once per process (later calls do nothing). The first request only
// sets the flag; a second signal ends the process the system's default way, so a run that
// does not reach a stopping point can still be ended.
void WatchForStopRequests();

// Safe from any thread and from signal handlers.
bool StopRequested();
void RequestStop();
// Forgets an earlier request (tests).
void ClearStopRequest();

}  // namespace imgsync::platform

#endif  // IMGSYNC_PLATFORM_STOP_REQUEST_H_
