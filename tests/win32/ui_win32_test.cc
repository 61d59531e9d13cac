// The Win32 presenter: real windows, driven from a second thread the way a user would
// (find the window, read it, press a button), while the test thread runs the modal loop.
#include "ui/win32/ui_win32.h"

// clang-format off
#include "platform/win32/windows_api.h"  // first: the Windows headers, tamed
#include <commctrl.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/stop_request.h"
#include "support/test_support.h"
#include "ui/timed_dialog.h"
#include "ui/ui.h"

namespace imgsync::ui {
namespace {

using imgsync::test_support::WaitFor;

// The shown top-level window of that class and caption: found only once it is visible,
// that is, complete with its controls. Null after 10 s.
HWND WaitForWindow(const char* cls, const char* caption) {
  // WaitFor polls until the predicate holds or its time runs out; the result is checked again
  // after it, since after a timeout w may be null or still hidden.
  HWND w = nullptr;
  WaitFor([&] {
    w = ::FindWindowA(cls, caption);
    return w != nullptr && ::IsWindowVisible(w);
  });
  return w != nullptr && ::IsWindowVisible(w) ? w : nullptr;
}

std::string WindowText(HWND w) {
  char buf[512] = {};
  ::GetWindowTextA(w, buf, sizeof buf);
  return buf;
}

// EnumChildWindows walks every descendant, not only direct children; class names are compared
// without case, so "BUTTON" matches the system's "Button".
std::vector<HWND> ChildrenOfClass(HWND parent, const char* cls) {
  struct Ctx {
    const char* cls;
    std::vector<HWND> found;
  } ctx{cls, {}};
  ::EnumChildWindows(
      parent,
      [](HWND w, LPARAM p) -> BOOL {
        auto* c = reinterpret_cast<Ctx*>(p);
        char name[64] = {};
        ::GetClassNameA(w, name, sizeof name);
        if (lstrcmpiA(name, c->cls) == 0) c->found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

// Runs body on a helper thread for the duration of a modal call on this thread.
class Helper {
 public:
  // The thread starts at once, and the destructor joins it, so the locals the body captures by
  // reference stay alive until the body ends, after the modal call has returned.
  explicit Helper(std::function<void()> body) : thread_(std::move(body)) {}
  ~Helper() { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(Win32ProgressWindowTest, BorderlessCentredWindowWithBarAboveStatusBar) {
  auto presenter = CreateWin32Presenter();
  auto window = presenter->CreateProgressWindow();
  // The progress window is found by its class and the caption "Nada"; it exists, hidden, as soon
  // as it is created.
  HWND hwnd = ::FindWindowA(kProgressWindowClass, "Nada");
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(::IsWindowVisible(hwnd));
  EXPECT_EQ(window->StatusText(), "Atualização banco imagens ZPW");

  window->Show();
  presenter->ProcessPendingEvents();
  EXPECT_TRUE(::IsWindowVisible(hwnd));
  LONG style = ::GetWindowLongA(hwnd, GWL_STYLE);
  EXPECT_TRUE(style & WS_POPUP);
  EXPECT_FALSE(style & (WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | WS_BORDER));
  RECT client, frame;
  ::GetClientRect(hwnd, &client);
  ::GetWindowRect(hwnd, &frame);
  EXPECT_EQ(client.right, 320);
  EXPECT_EQ(client.bottom, 50);
  // The centre may be one pixel off, since halving an odd size rounds down.
  EXPECT_LE(std::abs((frame.left + frame.right) / 2 - ::GetSystemMetrics(SM_CXSCREEN) / 2), 1);
  EXPECT_LE(std::abs((frame.top + frame.bottom) / 2 - ::GetSystemMetrics(SM_CYSCREEN) / 2), 1);

  std::vector<HWND> bars = ChildrenOfClass(hwnd, PROGRESS_CLASSA);
  std::vector<HWND> statuses = ChildrenOfClass(hwnd, STATUSCLASSNAMEA);
  ASSERT_EQ(bars.size(), 1u);
  ASSERT_EQ(statuses.size(), 1u);
  RECT bar, status;
  ::GetWindowRect(bars[0], &bar);
  ::GetWindowRect(statuses[0], &status);
  EXPECT_EQ(bar.right - bar.left, 320);
  EXPECT_EQ(status.right - status.left, 320);
  // The bar runs from the window's top to the status bar's top, and the status bar ends at the
  // window's bottom, so the two share the whole 50-pixel height.
  EXPECT_EQ(bar.top, frame.top);
  EXPECT_EQ(bar.bottom, status.top);  // the bar fills what the status bar leaves
  EXPECT_EQ(status.bottom, frame.bottom);
  // The status bar is in simple mode, a single text part, which SB_GETTEXTA with part 0 reads
  // below.
  EXPECT_TRUE(::SendMessageA(statuses[0], SB_ISSIMPLE, 0, 0));

  window->SetStatusText("Copiando 50 de 1000");
  char text[256] = {};
  ::SendMessageA(statuses[0], SB_GETTEXTA, 0, reinterpret_cast<LPARAM>(text));
  EXPECT_STREQ(text, "Copiando 50 de 1000");
  EXPECT_EQ(window->StatusText(), "Copiando 50 de 1000");
}

TEST(Win32ProgressWindowTest, BarHasA32BitRangeAndKeepsPositionInside) {
  auto presenter = CreateWin32Presenter();
  auto window = presenter->CreateProgressWindow();
  HWND bar = ChildrenOfClass(::FindWindowA(kProgressWindowClass, "Nada"), PROGRESS_CLASSA)[0];
  EXPECT_EQ(window->BarMaximum(), 100);
  EXPECT_EQ(window->BarPosition(), 0);
  // 3000000 is beyond 65535, so this checks a maximum that needs more than 16 bits; PBM_GETRANGE
  // with FALSE returns the upper limit.
  window->SetBarMaximum(3000000);
  window->SetBarPosition(2500000);
  EXPECT_EQ(::SendMessageA(bar, PBM_GETRANGE, FALSE, 0), 3000000);
  EXPECT_EQ(window->BarPosition(), 2500000);
  struct Case {
    int32_t set, expect;
  } cases[] = {{3000001, 3000000}, {-5, 0}, {70000, 70000}};
  // Positions are kept inside 0 to the maximum: 3000001 gives 3000000, -5 gives 0, and 70000,
  // above 16 bits, stays 70000.
  for (const Case& c : cases) {
    window->SetBarPosition(c.set);
    EXPECT_EQ(window->BarPosition(), c.expect) << c.set;
  }
  window->SetBarMaximum(10);  // a lower maximum pulls the position down with it
  EXPECT_EQ(window->BarPosition(), 10);
}

TEST(Win32PresenterTest, ProcessPendingEventsDrainsTheQueueButKeepsAQuitRequest) {
  auto presenter = CreateWin32Presenter();
  auto window = presenter->CreateProgressWindow();
  HWND hwnd = ::FindWindowA(kProgressWindowClass, "Nada");
  // Twenty custom messages fill the queue; after processing, PeekMessageA without removing finds
  // none left.
  for (int i = 0; i < 20; ++i) ::PostMessageA(hwnd, WM_USER + 1, i, 0);
  presenter->ProcessPendingEvents();
  MSG msg;
  EXPECT_FALSE(::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));

  ::PostQuitMessage(3);
  ::PostMessageA(hwnd, WM_USER + 1, 0, 0);
  // The quit message, posted before the last custom message, must still be in the queue after
  // processing, so that a loop further out can end on it with code 3.
  presenter->ProcessPendingEvents();
  ASSERT_TRUE(::PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 3u);
}

TEST(Win32PresenterTest, RunUntilClosedReturnsWhenTheUserClosesTheWindow) {
  auto presenter = CreateWin32Presenter();
  auto window = presenter->CreateProgressWindow();
  HWND hwnd = ::FindWindowA(kProgressWindowClass, "Nada");
  window->Show();
  std::atomic<bool> visible_while_running{false};
  {
    Helper helper([&] {
      // The delay lets RunUntilClosed start its loop before the close arrives; visibility is read
      // from this thread while that loop runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      visible_while_running = ::IsWindowVisible(hwnd) != FALSE;
      ::PostMessageA(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);  // Alt+F4
    });
    presenter->RunUntilClosed(*window);
  }
  EXPECT_TRUE(visible_while_running);
  // Once RunUntilClosed returns, the window is destroyed, not only hidden.
  EXPECT_FALSE(::IsWindow(hwnd));
}

TEST(Win32PresenterTest, ClosingTheWindowDuringARunRequestsAStopAndKeepsIt) {
  auto presenter = CreateWin32Presenter();
  auto window = presenter->CreateProgressWindow();
  HWND hwnd = ::FindWindowA(kProgressWindowClass, "Nada");
  window->Show();
  // Alt+F4 (through the system command), and a close from elsewhere (the task list).
  for (UINT close : {WM_SYSCOMMAND, WM_CLOSE}) {
    // The stop flag is cleared before each way of closing, so each one alone must raise it while
    // the window stays shown.
    platform::ClearStopRequest();
    ::PostMessageA(hwnd, close, close == WM_SYSCOMMAND ? SC_CLOSE : 0, 0);
    presenter->ProcessPendingEvents();
    EXPECT_TRUE(platform::StopRequested()) << close;
    EXPECT_TRUE(::IsWindow(hwnd) && ::IsWindowVisible(hwnd)) << close;
  }
  // The run's window still works while the run winds down.
  window->SetStatusText("Cancelando");
  EXPECT_EQ(window->StatusText(), "Cancelando");
  // Cleared so that the last check shows that the close handled inside RunUntilClosed destroys the
  // window without requesting a stop.
  platform::ClearStopRequest();

  // Once the run has ended and only the window is left, a close closes it.
  {
    Helper helper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ::PostMessageA(hwnd, WM_CLOSE, 0, 0);
    });
    presenter->RunUntilClosed(*window);
  }
  EXPECT_FALSE(::IsWindow(hwnd));
  EXPECT_FALSE(platform::StopRequested());
}

TEST(Win32PresenterTest, MessageBoxShowsTextWithTheFlagsAndReturnsTheAnswer) {
  auto presenter = CreateWin32Presenter();
  std::string seen_text;
  bool has_icon = false;
  int answer;
  {
    Helper helper([&] {
      HWND box = WaitForWindow("#32770", "Usage");
      if (box == nullptr) return;
      char text[256] = {};
      ::GetDlgItemTextA(box, 0xFFFF, text, sizeof text);  // the box's message
      seen_text = text;
      // The icon flag reached the box. (Wine does not mark a top-most box in its styles, so
      // that bit cannot be checked here.)
      has_icon = ::SendDlgItemMessageA(box, 1088, STM_GETICON, 0, 0) != 0;
      ::PostMessageA(box, WM_COMMAND, IDOK, 0);
    });
    // The box runs modal on this thread while the helper reads it and presses OK, so the answer
    // must be IDOK.
    answer = presenter->MessageBox("Usage", "Source not found!",
                                   kMbOk | kMbIconInformation | kMbTopmost);
  }
  EXPECT_EQ(answer, IDOK);
  EXPECT_EQ(seen_text, "Source not found!");
  EXPECT_TRUE(has_icon);
}

TEST(Win32PresenterTest, ApplicationTitleIsTheProgramName) {
  // The title is the running program's name, here the test executable win32_tests.
  EXPECT_EQ(CreateWin32Presenter()->ApplicationTitle(), "win32_tests");
}

TimedDialogRequest YesNo(const std::string& caption) {
  TimedDialogRequest request;
  request.message = "Falha ao executar C:\\x.exe";
  request.caption = caption;
  request.type = DialogType::kError;
  // Each button holds a name, its caption with & marking the access key, the result it returns and
  // whether it is the default; here the second button, answer 7, is the default and 7 is also the
  // Escape answer.
  request.buttons = {{"YES", "&Sim", 6, false}, {"NO", "&Não", 7, true}};
  request.escape_result = 7;
  return request;
}

struct DialogView {
  std::vector<std::string> captions;
  std::vector<bool> enabled;
  std::vector<bool> is_default;
  bool has_system_menu = false;
  bool bar_visible = false;
  // Stays -1 when the dialog has no progress bar.
  int bar_maximum = -1;
};

DialogView Look(HWND dialog) {
  DialogView v;
  for (HWND b : ChildrenOfClass(dialog, "BUTTON")) {
    v.captions.push_back(WindowText(b));
    v.enabled.push_back(::IsWindowEnabled(b) != FALSE);
    // The low four bits of a button's style hold its kind, which tells a default push button from
    // a plain one.
    v.is_default.push_back((::GetWindowLongA(b, GWL_STYLE) & 0xF) == BS_DEFPUSHBUTTON);
  }
  v.has_system_menu = (::GetWindowLongA(dialog, GWL_STYLE) & WS_SYSMENU) != 0;
  std::vector<HWND> bars = ChildrenOfClass(dialog, PROGRESS_CLASSA);
  if (!bars.empty()) {
    v.bar_visible = ::IsWindowVisible(bars[0]) != FALSE;
    v.bar_maximum = static_cast<int>(::SendMessageA(bars[0], PBM_GETRANGE, FALSE, 0));
  }
  return v;
}

TEST(Win32TimedDialogTest, ShowsButtonsInOrderAndAnswersByButton) {
  TimedDialogRequest request = YesNo("Erro de execução 1");
  DialogView view;
  int result;
  {
    Helper helper([&] {
      HWND d = WaitForWindow(kTimedDialogClass, "Erro de execução 1");
      if (d == nullptr) return;
      view = Look(d);
      ::PostMessageA(ChildrenOfClass(d, "BUTTON")[0], BM_CLICK, 0, 0);
    });
    // The helper clicks the first button, &Sim, so its result 6 must come back.
    result = RunWin32TimedDialog(request);
  }
  EXPECT_EQ(result, 6);
  EXPECT_EQ(view.captions, (std::vector<std::string>{"&Sim", "&Não"}));
  EXPECT_EQ(view.enabled, (std::vector<bool>{true, true}));
  EXPECT_EQ(view.is_default, (std::vector<bool>{false, true}));
  EXPECT_TRUE(view.has_system_menu);
  EXPECT_EQ(view.bar_maximum, -1);  // no countdown, no bar
}

TEST(Win32TimedDialogTest, EscapeAndCloseRequests) {
  struct Case {
    const char* caption;
    int escape_result;
    bool escape;  // else a close request (system menu, Alt+F4)
    // A close request answers 0, not the escape result, which only Escape gives.
    int expected;
  } cases[] = {
      {"esc answers", 7, true, 7},
      {"close answers 0", 7, false, 0},
  };
  for (const Case& c : cases) {
    TimedDialogRequest request = YesNo(c.caption);
    request.escape_result = c.escape_result;
    int result;
    {
      Helper helper([&] {
        HWND d = WaitForWindow(kTimedDialogClass, c.caption);
        if (d == nullptr) return;
        if (c.escape) {
          // Escape goes to the last button as a key press, so the dialog sees it through a child
          // control.
          HWND focus = ChildrenOfClass(d, "BUTTON").back();
          ::PostMessageA(focus, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
        } else {
          ::PostMessageA(d, WM_SYSCOMMAND, SC_CLOSE, 0);
        }
      });
      result = RunWin32TimedDialog(request);
    }
    EXPECT_EQ(result, c.expected) << c.caption;
  }
}

TEST(Win32TimedDialogTest, CountdownEndsTheDialogWithTheCountdownResult) {
  TimedDialogRequest request = YesNo("contagem");
  request.countdown_ms = 3000;
  request.show_bar = true;
  request.tick_ms = 200;
  DialogView view;
  int result;
  {
    Helper helper([&] {
      HWND d = WaitForWindow(kTimedDialogClass, "contagem");
      // Nothing is pressed, so only the countdown can end the dialog.
      if (d != nullptr) view = Look(d);
    });
    result = RunWin32TimedDialog(request);
  }
  EXPECT_EQ(result, kCountdownResult);
  EXPECT_TRUE(view.bar_visible);
  // A 3000 ms countdown gives a bar maximum of 3, not one step for each 200 ms tick.
  EXPECT_EQ(view.bar_maximum, 3);
}

TEST(Win32TimedDialogTest, LockRefusesEveryCloseUntilTheCountdownHasRunOut) {
  TimedDialogRequest request = YesNo("trava");
  request.countdown_ms = 2000;
  request.show_bar = true;
  request.lock = true;
  request.tick_ms = 300;
  DialogView locked, unlocked;
  bool open_after_close_request = false;
  int result;
  {
    Helper helper([&] {
      HWND d = WaitForWindow(kTimedDialogClass, "trava");
      if (d == nullptr) return;
      locked = Look(d);
      ::PostMessageA(d, WM_CLOSE, 0, 0);
      ::PostMessageA(ChildrenOfClass(d, "BUTTON")[1], WM_KEYDOWN, VK_ESCAPE, 0x00010001);
      // A close request and Escape have both been posted; 100 ms later the locked dialog must
      // still be open.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      open_after_close_request = ::IsWindow(d) && ::IsWindowVisible(d);
      HWND no = ChildrenOfClass(d, "BUTTON")[1];
      // The buttons are enabled again once the 2000 ms countdown has run out; the dialog stays up,
      // waiting for an answer.
      WaitFor([&] { return ::IsWindowEnabled(no) != FALSE; });
      unlocked = Look(d);
      ::PostMessageA(no, BM_CLICK, 0, 0);
    });
    result = RunWin32TimedDialog(request);
  }
  EXPECT_EQ(locked.enabled, (std::vector<bool>{false, false}));
  EXPECT_FALSE(locked.has_system_menu);
  EXPECT_TRUE(open_after_close_request);
  EXPECT_EQ(unlocked.enabled, (std::vector<bool>{true, true}));
  EXPECT_EQ(result, 7);  // the user's answer, not the countdown's
}

TEST(Win32TimedDialogTest, LockWithoutCountdownIsNoLock) {
  TimedDialogRequest request = YesNo("sem trava");
  request.lock = true;
  DialogView view;
  int result;
  {
    Helper helper([&] {
      HWND d = WaitForWindow(kTimedDialogClass, "sem trava");
      if (d == nullptr) return;
      view = Look(d);
      ::PostMessageA(d, WM_CLOSE, 0, 0);
    });
    result = RunWin32TimedDialog(request);
  }
  EXPECT_EQ(view.enabled, (std::vector<bool>{true, true}));
  // Without a countdown the lock has no effect: the buttons are enabled and a close request ends
  // the dialog with 0.
  EXPECT_EQ(result, 0);
}

TEST(Win32TimedDialogTest, DisablesTheProgressWindowWhileUp) {
  auto presenter = CreateWin32Presenter();
  auto window = presenter->CreateProgressWindow();
  window->Show();
  HWND main = ::FindWindowA(kProgressWindowClass, "Nada");
  TimedDialogRequest request = YesNo("modal");
  bool main_enabled_during = true;
  {
    Helper helper([&] {
      HWND d = WaitForWindow(kTimedDialogClass, "modal");
      // Read while the dialog is up, before the helper closes it; if the dialog is never found, it
      // is read after the wait has run out.
      main_enabled_during = ::IsWindowEnabled(main) != FALSE;
      if (d != nullptr) ::PostMessageA(d, WM_CLOSE, 0, 0);
    });
    presenter->ShowTimedDialog(request);
  }
  EXPECT_FALSE(main_enabled_during);
  // The progress window is enabled again once the dialog has ended.
  EXPECT_TRUE(::IsWindowEnabled(main));
}

TEST(Win32PresenterTest, ConsolePresenterOnRequest) {
  // IMGSYNC_CONSOLE=1 makes CreatePresenter choose the console presenter; setting it to an empty
  // value afterwards removes the variable for later tests.
  _putenv("IMGSYNC_CONSOLE=1");
  int argc = 1;
  char arg0[] = "imgsync";
  char* argv[] = {arg0, nullptr};
  auto presenter = CreatePresenter(argc, argv);
  _putenv("IMGSYNC_CONSOLE=");
  auto window = presenter->CreateProgressWindow();
  // The console presenter makes no window of the progress class.
  EXPECT_EQ(::FindWindowA(kProgressWindowClass, "Nada"), nullptr);
  EXPECT_EQ(presenter->MessageBox("Usage", "x", kMbOk), 1);
  TimedDialogRequest request = YesNo("console");
  // In the console form a dialog with no countdown answers 7, the escape result, and one with a
  // countdown answers kCountdownResult.
  EXPECT_EQ(presenter->ShowTimedDialog(request), 7);
  request.countdown_ms = 5000;
  EXPECT_EQ(presenter->ShowTimedDialog(request), kCountdownResult);
}

}  // namespace
}  // namespace imgsync::ui
