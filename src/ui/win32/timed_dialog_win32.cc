// clang-format off
#include "platform/win32/windows_api.h"  // before the Windows headers that need it
#include <commctrl.h>
// clang-format on

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/win32/ui_win32.h"

namespace imgsync::ui {
namespace {

// Layout in client pixels: the icon sits left of the text, the button row is centred below, and
// the optional bar runs across the bottom.
constexpr int kMargin = 12;
constexpr int kIconSize = 32;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
constexpr int kButtonGap = 8;
constexpr int kCountdownBarHeight = 20;  // the dialog grows by this much when the bar shows
constexpr int kMaxTextWidth = 420;
// Button ids start at 1000, apart from the IDCANCEL that Esc sends, so WM_COMMAND can tell a
// button from Esc.
constexpr int kFirstButtonId = 1000;
constexpr UINT_PTR kTimerId = 1;

// Deletes the message font when RunWin32TimedDialog returns, after the window that used it has
// been destroyed.
struct FontDeleter {
  void operator()(HFONT f) const noexcept {
    if (f != nullptr) ::DeleteObject(f);
  }
};
using UniqueFont = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

// Everything one dialog needs, alive for the duration of RunWin32TimedDialog.
struct DialogState {
  // Points at the caller's request, which stays alive for the whole message loop since that loop
  // runs inside RunWin32TimedDialog.
  const TimedDialogRequest* request = nullptr;
  HWND hwnd = nullptr;
  HWND bar = nullptr;
  std::vector<HWND> buttons;  // display order; index i has id kFirstButtonId + i
  bool locked = false;        // closing refused until the countdown has run out
  bool done = false;
  int result = 0;
  // Steps of the bar: one per whole second of countdown_ms, rounded down, while the timer fires
  // every tick_ms.
  int bar_maximum = 0;
  int bar_position = 0;
};

// Setting done is what ends the message loop in RunWin32TimedDialog; the window is destroyed
// there, not here.
void Finish(DialogState& s, int result) {
  s.result = result;
  s.done = true;
}

// One countdown tick: advance the bar until its last step, then end the countdown.
void Tick(DialogState& s) {
  // The countdown ends on the tick that would reach the maximum: 3000 ms gives maximum 3,
  // positions 1 and 2 on two ticks, and the end on the third. Below 1000 ms the maximum is 0, so
  // the first tick ends it.
  if (s.bar_position + 1 < s.bar_maximum) {
    ++s.bar_position;
    ::SendMessageA(s.bar, PBM_SETPOS, s.bar_position, 0);
    return;
  }
  // Without lock the end is the answer; the timer is killed first, so no further tick arrives
  // before the loop sees done.
  if (!s.locked) {
    ::KillTimer(s.hwnd, kTimerId);
    Finish(s, kCountdownResult);
    return;
  }
  ::KillTimer(s.hwnd, kTimerId);
  // Locked: the end fills the bar, lifts the lock and enables the buttons, and the dialog then
  // waits for a button or a close.
  s.bar_position = s.bar_maximum;
  ::SendMessageA(s.bar, PBM_SETPOS, s.bar_position, 0);
  s.locked = false;
  for (HWND b : s.buttons) ::EnableWindow(b, TRUE);
}

LRESULT CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The DialogState passed to CreateWindowExA arrives in lpCreateParams and is stored in the
  // window's user data. Messages that come before WM_NCCREATE, or after the user data is cleared,
  // go to DefWindowProcA.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(lp);
    ::SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* s = reinterpret_cast<DialogState*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (s == nullptr) return ::DefWindowProcA(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_COMMAND: {
      int id = LOWORD(wp);
      // While locked every command is ignored, Esc included; once done, a second click cannot
      // change the result.
      if (s->locked || s->done) return 0;
      if (id >= kFirstButtonId && id < kFirstButtonId + static_cast<int>(s->buttons.size())) {
        Finish(*s, s->request->buttons[id - kFirstButtonId].result);
      } else if (id == IDCANCEL && s->request->escape_result != 0) {  // Esc
        // IsDialogMessageA turns Esc into IDCANCEL; when escape_result is 0 it is ignored and the
        // dialog stays open.
        Finish(*s, s->request->escape_result);
      }
      return 0;
    }
    // IsDialogMessageA asks this to learn which button Enter presses. The answer is the first
    // button marked default, as its id with DC_HASDEFID in the high word, or 0 when none is
    // marked.
    case DM_GETDEFID:
      for (size_t i = 0; i < s->buttons.size(); ++i) {
        if (s->request->buttons[i].is_default) {
          return MAKELRESULT(kFirstButtonId + static_cast<int>(i), DC_HASDEFID);
        }
      }
      return 0;
    case WM_TIMER:
      // Ticks are handled only when a bar exists, shown or hidden, since the bar holds the
      // countdown's position.
      if (wp == kTimerId && s->bar != nullptr) Tick(*s);
      return 0;
    case WM_CLOSE:  // keyboard, system menu, or a close request from elsewhere
      // Returning without DefWindowProcA keeps the window alive. An unlocked close answers 0 and
      // ends the loop, while a locked dialog ignores the close.
      if (!s->locked && !s->done) Finish(*s, 0);
      return 0;
    default:
      return ::DefWindowProcA(hwnd, msg, wp, lp);
  }
}

// The function-local static runs the lambda on the first call only; later calls find the class
// already registered.
void RegisterClassOnce() {
  static const bool done = [] {
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&icc);
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DialogProc;
    wc.hInstance = ::GetModuleHandleA(nullptr);
    wc.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kTimedDialogClass;
    return ::RegisterClassExA(&wc) != 0;
  }();
  (void)done;
}

// kInformation, and any value outside the enum, gets the asterisk icon.
LPCSTR IconFor(DialogType type) {
  switch (type) {
    case DialogType::kError:
      return reinterpret_cast<LPCSTR>(IDI_HAND);
    case DialogType::kConfirmation:
      return reinterpret_cast<LPCSTR>(IDI_QUESTION);
    case DialogType::kWarning:
      return reinterpret_cast<LPCSTR>(IDI_EXCLAMATION);
    case DialogType::kInformation:
      break;
  }
  return reinterpret_cast<LPCSTR>(IDI_ASTERISK);
}

// The thread's other enabled top-level windows, disabled while the dialog is modal.
class DisabledThreadWindows {
 public:
  // Windows are all collected before any is disabled. Windows already hidden or disabled are not
  // collected, so they are not enabled again later.
  explicit DisabledThreadWindows(HWND except) : except_(except) {
    ::EnumThreadWindows(::GetCurrentThreadId(), &Collect, reinterpret_cast<LPARAM>(this));
    for (HWND w : windows_) ::EnableWindow(w, FALSE);
  }
  ~DisabledThreadWindows() {
    for (HWND w : windows_) {
      // IsWindow skips windows that were destroyed while the dialog was up.
      if (::IsWindow(w)) ::EnableWindow(w, TRUE);
    }
  }
  DisabledThreadWindows(const DisabledThreadWindows&) = delete;
  DisabledThreadWindows& operator=(const DisabledThreadWindows&) = delete;

 private:
  static BOOL CALLBACK Collect(HWND w, LPARAM self) {
    auto* me = reinterpret_cast<DisabledThreadWindows*>(self);
    if (w != me->except_ && ::IsWindowVisible(w) && ::IsWindowEnabled(w)) {
      me->windows_.push_back(w);
    }
    return TRUE;
  }
  HWND except_;
  std::vector<HWND> windows_;
};

}  // namespace

int RunWin32TimedDialog(const TimedDialogRequest& request) {
  // Checked before anything is created, so a negative countdown shows nothing.
  if (request.countdown_ms < 0) throw std::invalid_argument("negative countdown");
  RegisterClassOnce();
  HINSTANCE instance = ::GetModuleHandleA(nullptr);
  DialogState s;
  s.request = &request;
  const bool countdown = request.countdown_ms > 0;
  s.locked = request.lock && countdown;  // a lock without a countdown is no lock

  NONCLIENTMETRICSA ncm = {};
  ncm.cbSize = sizeof ncm;
  UniqueFont font;
  // Uses the system's message font when it can be read. Otherwise it uses the stock GUI font,
  // which is never deleted because UniqueFont stays empty.
  if (::SystemParametersInfoA(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0)) {
    font.reset(::CreateFontIndirectA(&ncm.lfMessageFont));
  }
  HFONT used_font = font ? font.get() : static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));

  // Measure the message.
  RECT text_rect = {0, 0, kMaxTextWidth, 0};
  // DT_CALCRECT only measures: lines wrap at kMaxTextWidth, and right and bottom receive the size
  // needed. Without a screen DC the rect keeps width 420 and height 0.
  if (HDC dc = ::GetDC(nullptr)) {
    HGDIOBJ old = ::SelectObject(dc, used_font);
    ::DrawTextA(dc, request.message.c_str(), static_cast<int>(request.message.size()), &text_rect,
                DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
    ::SelectObject(dc, old);
    ::ReleaseDC(nullptr, dc);
  }
  // The floors keep the text control at least one pixel wide and one line high for an empty
  // message.
  const int text_width = std::max<int>(text_rect.right, 1);
  const int text_height = std::max<int>(text_rect.bottom, 16);
  const int n = static_cast<int>(request.buttons.size());
  // E.g. three buttons give 3 * 75 + 2 * 8 = 241, so the client area is at least 12 + 241 + 12 =
  // 265 wide even for a short message.
  const int row_width = n * kButtonWidth + std::max(n - 1, 0) * kButtonGap;
  const int client_width =
      std::max(kMargin + kIconSize + kMargin + text_width + kMargin, kMargin + row_width + kMargin);
  const int top_height = std::max(kIconSize, text_height);
  const int buttons_y = kMargin + top_height + kMargin;
  int client_height = buttons_y + kButtonHeight + kMargin;
  const bool bar_visible = countdown && request.show_bar;
  if (bar_visible) client_height += kCountdownBarHeight;

  DWORD style = WS_POPUP | WS_CAPTION | WS_CLIPCHILDREN;
  // Without WS_SYSMENU the title bar has no close button and no system menu, so a locked dialog
  // offers no way to close it from there.
  if (!s.locked) style |= WS_SYSMENU;  // locked: no title-bar buttons at all
  const DWORD ex_style = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
  // The client size is grown into the window size for this style, so the content keeps its
  // computed space; the window is then centred on the primary screen.
  RECT frame = {0, 0, client_width, client_height};
  ::AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  const int x = (::GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int y = (::GetSystemMetrics(SM_CYSCREEN) - height) / 2;

  s.hwnd = ::CreateWindowExA(ex_style, kTimedDialogClass, request.caption.c_str(), style, x, y,
                             width, height, nullptr, nullptr, instance, &s);
  // Without a window the dialog answers 0, as a close without a button would.
  if (s.hwnd == nullptr) return 0;
  auto set_font = [&](HWND w) {
    ::SendMessageA(w, WM_SETFONT, reinterpret_cast<WPARAM>(used_font), FALSE);
  };

  HWND icon = ::CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_ICON, kMargin, kMargin,
                                kIconSize, kIconSize, s.hwnd, nullptr, instance, nullptr);
  if (icon != nullptr) {
    ::SendMessageA(icon, STM_SETICON,
                   reinterpret_cast<WPARAM>(::LoadIconA(nullptr, IconFor(request.type))), 0);
  }
  HWND text = ::CreateWindowExA(0, "STATIC", request.message.c_str(),
                                WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX,
                                kMargin + kIconSize + kMargin, kMargin, text_width, text_height,
                                s.hwnd, nullptr, instance, nullptr);
  if (text != nullptr) set_font(text);

  int bx = (client_width - row_width) / 2;
  HWND focus = nullptr;
  for (int i = 0; i < n; ++i) {
    const TimedDialogButton& b = request.buttons[i];
    DWORD bstyle =
        WS_CHILD | WS_VISIBLE | WS_TABSTOP | (b.is_default ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    // Locked buttons start disabled; Tick enables them when the countdown ends.
    if (s.locked) bstyle |= WS_DISABLED;
    HWND button = ::CreateWindowExA(
        0, "BUTTON", b.caption.c_str(), bstyle, bx + i * (kButtonWidth + kButtonGap), buttons_y,
        kButtonWidth, kButtonHeight, s.hwnd,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstButtonId + i)), instance, nullptr);
    if (button != nullptr) set_font(button);
    // A button that failed to be created is still pushed, so index i keeps id kFirstButtonId + i.
    s.buttons.push_back(button);
    focus = button;  // the focus starts on the last button
  }

  if (countdown) {
    s.bar_maximum = request.countdown_ms / 1000;
    // The bar is created even when it is not shown, since the timer is set only with the bar and
    // Tick keeps its position there.
    s.bar = ::CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | (bar_visible ? WS_VISIBLE : 0), 0,
                              client_height - kCountdownBarHeight, client_width,
                              kCountdownBarHeight, s.hwnd, nullptr, instance, nullptr);
    if (s.bar != nullptr) {
      ::SendMessageA(s.bar, PBM_SETRANGE32, 0, s.bar_maximum);
      ::SendMessageA(s.bar, PBM_SETSTEP, 1, 0);
      ::SendMessageA(s.bar, PBM_SETPOS, 0, 0);
      ::SetTimer(s.hwnd, kTimerId, static_cast<UINT>(std::max(request.tick_ms, 1)), nullptr);
    }
  }

  {
    // The block scope enables the other windows again before the dialog is destroyed.
    DisabledThreadWindows disabled(s.hwnd);
    ::ShowWindow(s.hwnd, SW_SHOWNORMAL);
    ::SetForegroundWindow(s.hwnd);
    // A locked dialog takes the focus itself, since its buttons are disabled.
    if (focus != nullptr && !s.locked)
      ::SetFocus(focus);
    else
      ::SetFocus(s.hwnd);

    MSG msg;
    bool quit = false;
    int quit_code = 0;
    while (!s.done) {
      BOOL got = ::GetMessageA(&msg, nullptr, 0, 0);
      if (got == 0) {  // a quit request ends the dialog and is kept for the outer loop
        quit = true;
        quit_code = static_cast<int>(msg.wParam);
        break;
      }
      // A GetMessageA error leaves done false, so the dialog answers 0.
      if (got < 0) break;
      // IsDialogMessageA gives Tab, Enter and Esc their dialog meaning; all other messages are
      // dispatched as usual.
      if (!::IsDialogMessageA(s.hwnd, &msg)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
      }
    }
    ::KillTimer(s.hwnd, kTimerId);
    // The quit request is posted again only after the timer is killed, so the caller's loop still
    // sees it.
    if (quit) ::PostQuitMessage(quit_code);
  }
  ::SetWindowLongPtrA(s.hwnd, GWLP_USERDATA, 0);
  ::DestroyWindow(s.hwnd);
  // The result is 0 when the loop ended on a quit request or an error before any answer.
  return s.done ? s.result : 0;
}

}  // namespace imgsync::ui
