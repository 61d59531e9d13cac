#include <signal.h>

#include "platform/stop_request.h"

namespace imgsync::platform {
namespace {

void OnStopSignal(int) { RequestStop(); }

}  // namespace

void WatchForStopRequests() {
  static const bool installed = [] {
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND: the second Ctrl+C or SIGTERM ends the process at once.
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return true;
  }();
  (void)installed;
}

}  // namespace imgsync::platform
