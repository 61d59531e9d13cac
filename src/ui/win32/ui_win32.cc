#include "ui/win32/ui_win32.h"

// clang-format off
#include "platform/win32/windows_api.h"  // before the Windows headers that need it
#include <commctrl.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/stop_request.h"
#include "ui/ui_internal.h"

namespace imgsync::ui {
namespace {

constexpr int kClientWidth = kProgressWindowWidth;
constexpr int kClientHeight = kBarHeight + kStatusBarHeight;
constexpr int kStatusHeight = kStatusBarHeight;

struct FontDeleter {
  void operator()(HFONT f) const noexcept {
    if (f != nullptr) ::DeleteObject(f);
  }
};
using UniqueFont = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

void InitCommonControlsOnce() {
  static const bool done = [] {
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
    return ::InitCommonControlsEx(&icc) != FALSE;
  }();
  (void)done;
}

// Set on the progress window while RunUntilClosed waits for the user to close it.
constexpr char kClosableProperty[] = "ImgsyncClosable";

LRESULT CALLBACK ProgressWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE && ::GetPropA(hwnd, kClosableProperty) == nullptr) {
    // During a run, closing the window is the user asking it to stop. The run polls the
    // request between rows, rolls back and ends, and its window goes with it; destroying
    // the window here would only hide a run that goes on writing.
    platform::RequestStop();
    return 0;
  }
  if (msg == WM_DESTROY) {
    ::RemovePropA(hwnd, kClosableProperty);
    // Wakes a message loop that waits in GetMessage for this window to go away
    // (RunUntilClosed), also when the close came in as a message sent from elsewhere.
    ::PostThreadMessageA(::GetCurrentThreadId(), WM_NULL, 0, 0);
    return 0;
  }
  return ::DefWindowProcA(hwnd, msg, wp, lp);
}

void RegisterProgressClassOnce() {
  static const bool done = [] {
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ProgressWindowProc;
    wc.hInstance = ::GetModuleHandleA(nullptr);
    wc.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kProgressWindowClass;
    return ::RegisterClassExA(&wc) != 0;
  }();
  (void)done;
}

// Pixels at 96 DPI in pixels at the system's DPI. The manifest declares the program DPI-aware,
// so the system no longer stretches its window on a high-DPI screen; the window grows by
// itself instead, and stays 320 x 50 at 96 DPI.
int Scaled(int pixels) {
  static const int dpi = [] {
    HDC screen = ::GetDC(nullptr);
    const int d = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen != nullptr) ::ReleaseDC(nullptr, screen);
    return d > 0 ? d : 96;
  }();
  return ::MulDiv(pixels, dpi, 96);
}

// The main window: borderless popup, 320 x 50 at 96 DPI, the bar above a simple-mode status bar.
class Win32ProgressWindow final : public ProgressWindow {
 public:
  Win32ProgressWindow() {
    InitCommonControlsOnce();
    RegisterProgressClassOnce();
    HINSTANCE instance = ::GetModuleHandleA(nullptr);
    hwnd_ = ::CreateWindowExA(0, kProgressWindowClass, kProgressWindowCaption, WS_POPUP, 0, 0,
                              width_, height_, nullptr, nullptr, instance, nullptr);
    if (hwnd_ == nullptr) return;
    font_.reset(::CreateFontA(-Scaled(11), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                              OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                              DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif"));
    status_ = ::CreateWindowExA(0, STATUSCLASSNAMEA, "", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, hwnd_,
                                nullptr, instance, nullptr);
    bar_ = ::CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | WS_VISIBLE, 0, 0, width_,
                             height_ - status_height_, hwnd_, nullptr, instance, nullptr);
    if (status_ != nullptr) {
      if (font_) ::SendMessageA(status_, WM_SETFONT, reinterpret_cast<WPARAM>(font_.get()), 0);
      ::SendMessageA(status_, SB_SIMPLE, TRUE, 0);
      ::SendMessageA(status_, SB_SETMINHEIGHT, status_height_, 0);
      ::SendMessageA(status_, WM_SIZE, 0, 0);
      // The bar fills what the status bar leaves.
      RECT sr;
      if (::GetWindowRect(status_, &sr) && bar_ != nullptr) {
        int status_height = std::clamp<int>(sr.bottom - sr.top, 1, height_ - 1);
        ::MoveWindow(bar_, 0, 0, width_, height_ - status_height, FALSE);
      }
    }
    if (bar_ != nullptr) {
      ::SendMessageA(bar_, PBM_SETRANGE32, 0, 100);
      ::SendMessageA(bar_, PBM_SETPOS, 0, 0);
    }
    SetStatusText(kInitialStatusText);
  }

  ~Win32ProgressWindow() override {
    if (hwnd_ != nullptr && ::IsWindow(hwnd_)) ::DestroyWindow(hwnd_);
  }

  HWND hwnd() const { return hwnd_; }

  void Show() override {
    if (hwnd_ == nullptr) return;
    int x = (::GetSystemMetrics(SM_CXSCREEN) - width_) / 2;
    int y = (::GetSystemMetrics(SM_CYSCREEN) - height_) / 2;
    ::SetWindowPos(hwnd_, HWND_TOP, x, y, width_, height_, SWP_SHOWWINDOW);
    ::SetForegroundWindow(hwnd_);
    ::UpdateWindow(hwnd_);
  }

  void SetStatusText(const std::string& text) override {
    text_ = text;
    if (status_ != nullptr) {
      ::SendMessageA(status_, SB_SETTEXTA, SB_SIMPLEID, reinterpret_cast<LPARAM>(text_.c_str()));
    }
  }
  std::string StatusText() const override { return text_; }

  void SetBarMaximum(int32_t maximum) override {
    maximum_ = std::max<int32_t>(maximum, 0);
    if (bar_ != nullptr) ::SendMessageA(bar_, PBM_SETRANGE32, 0, maximum_);
    SetBarPosition(position_);
  }
  int32_t BarMaximum() const override { return maximum_; }

  void SetBarPosition(int32_t position) override {
    position_ = std::clamp<int32_t>(position, 0, maximum_);
    if (bar_ != nullptr) ::SendMessageA(bar_, PBM_SETPOS, static_cast<WPARAM>(position_), 0);
  }
  int32_t BarPosition() const override {
    if (bar_ != nullptr) return static_cast<int32_t>(::SendMessageA(bar_, PBM_GETPOS, 0, 0));
    return position_;
  }

 private:
  const int width_ = Scaled(kClientWidth);
  const int height_ = Scaled(kClientHeight);
  const int status_height_ = Scaled(kStatusHeight);
  HWND hwnd_ = nullptr;  // owns the window (and with it the child controls)
  HWND bar_ = nullptr;
  HWND status_ = nullptr;
  UniqueFont font_;  // outlives the status bar that uses it: deleted after the window
  std::string text_;
  int32_t maximum_ = 100;
  int32_t position_ = 0;
};

class Win32Presenter final : public Presenter {
 public:
  int MessageBox(const std::string& caption, const std::string& text, unsigned flags) override {
    return ::MessageBoxA(nullptr, text.c_str(), caption.c_str(), flags);
  }

  std::unique_ptr<ProgressWindow> CreateProgressWindow() override {
    return std::make_unique<Win32ProgressWindow>();
  }

  void ProcessPendingEvents() override {
    MSG msg;
    while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Left for the loop that owns the quit request.
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageA(&msg);
    }
  }

  void RunUntilClosed(ProgressWindow& window) override {
    auto* w = dynamic_cast<Win32ProgressWindow*>(&window);
    if (w == nullptr || w->hwnd() == nullptr) return;
    HWND hwnd = w->hwnd();
    if (!::IsWindow(hwnd)) return;
    ::SetPropA(hwnd, kClosableProperty, reinterpret_cast<HANDLE>(1));
    if (!::IsWindowVisible(hwnd)) w->Show();
    MSG msg;
    while (::IsWindow(hwnd)) {
      BOOL got = ::GetMessageA(&msg, nullptr, 0, 0);
      if (got == 0) {
        ::PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      if (got < 0) return;
      ::TranslateMessage(&msg);
      ::DispatchMessageA(&msg);
    }
  }

  int ShowTimedDialog(const TimedDialogRequest& request) override {
    return RunWin32TimedDialog(request);
  }

  std::string ApplicationTitle() const override {
    platform::Env* env = platform::Env::Default();
    return ApplicationTitleFromPath(env->ExecutablePath(), env->Paths());
  }
};

}  // namespace

std::unique_ptr<Presenter> CreateWin32Presenter() { return std::make_unique<Win32Presenter>(); }

// Windows always has a desktop; the console form is there for scripted runs that ask
// for it (IMGSYNC_CONSOLE=1).
std::unique_ptr<Presenter> CreatePresenter(int& argc, char** argv) {
  const char* console = std::getenv("IMGSYNC_CONSOLE");
  if (console != nullptr && std::string(console) == "1") return CreateConsolePresenter();
  return CreateWin32Presenter();
}

}  // namespace imgsync::ui
