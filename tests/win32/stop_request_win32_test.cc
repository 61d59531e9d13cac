// Stop requests from the console. The routine is called directly: a real Ctrl+C would go to
// every process attached to the console, the test runner among them.
#include "platform/win32/stop_request_win32.h"

#include <gtest/gtest.h>

#include "platform/stop_request.h"
#include "platform/win32/windows_api.h"  // first: the Windows headers, tamed

namespace imgsync::platform {
namespace {

class ConsoleStopTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearStopRequest(); }
  void TearDown() override { ClearStopRequest(); }
};

TEST_F(ConsoleStopTest, FirstEventRequestsAStopAndTheNextIsLeftToTheSystem) {
  for (DWORD event :
       {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    ClearStopRequest();
    EXPECT_TRUE(win32::OnConsoleControl(event)) << event;
    EXPECT_TRUE(StopRequested()) << event;
    EXPECT_FALSE(win32::OnConsoleControl(event)) << event;  // the default routine ends us
    EXPECT_TRUE(StopRequested()) << event;
  }
}

TEST_F(ConsoleStopTest, AStopAlreadyRequestedByTheWindowMakesCtrlCEndTheProcess) {
  RequestStop();
  EXPECT_FALSE(win32::OnConsoleControl(CTRL_C_EVENT));
}

TEST_F(ConsoleStopTest, UnknownEventsAreNotOurs) {
  EXPECT_FALSE(win32::OnConsoleControl(42));
  EXPECT_FALSE(StopRequested());
}

TEST_F(ConsoleStopTest, WatchingInstallsTheRoutineOnce) {
  WatchForStopRequests();
  WatchForStopRequests();
  // Removing succeeds once per installation.
  EXPECT_TRUE(::SetConsoleCtrlHandler(win32::OnConsoleControl, FALSE));
  EXPECT_FALSE(::SetConsoleCtrlHandler(win32::OnConsoleControl, FALSE));
  ::SetConsoleCtrlHandler(win32::OnConsoleControl, TRUE);  // as the process had it
}

}  // namespace
}  // namespace imgsync::platform
