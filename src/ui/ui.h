// The user interface behind one interface: a Qt implementation for a desktop, a console
// one for SSH and CI, and a recording fake for tests (tests/support). Every message box
// and dialog of the program goes through the Presenter, so a test can see and answer it.
#ifndef IMGSYNC_UI_UI_H_
#define IMGSYNC_UI_UI_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace imgsync::ui {

// Message-box flag bits, laid out as the desktop system's message box flags.
inline constexpr unsigned kMbOk = 0x0;
inline constexpr unsigned kMbIconField = 0xF0;  // the icon part of the flags
inline constexpr unsigned kMbIconError = 0x10;
inline constexpr unsigned kMbIconInformation = 0x40;
inline constexpr unsigned kMbTopmost = 0x40000;

// The small progress window: a bar above a one-line status text.
class ProgressWindow {
 public:
  virtual ~ProgressWindow() = default;
  // Makes the window visible, centred, in front.
  virtual void Show() = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  virtual std::string StatusText() const = 0;
  // The bar has a 32-bit range; the position is kept within [0, maximum].
  virtual void SetBarMaximum(int32_t maximum) = 0;
  virtual int32_t BarMaximum() const = 0;
  virtual void SetBarPosition(int32_t position) = 0;
  virtual int32_t BarPosition() const = 0;
};

// Kind of a timed dialog; chooses its icon.
enum class DialogType { kInformation, kError, kConfirmation, kWarning };

// What a timed dialog shows. Buttons are named as in the button table ("YES", "NO", "OK",
// "CANCEL", ...), in display order, each with its caption and dialog result.
struct TimedDialogButton {
  std::string name;
  std::string caption;  // "&" marks the accelerator letter
  int result = 0;
  bool is_default = false;
};
struct TimedDialogRequest {
  std::string message;
  std::string caption;
  DialogType type = DialogType::kInformation;
  std::vector<TimedDialogButton> buttons;  // display order; focus starts on the last
  int escape_result = 0;                   // result of Esc; 0 when no button answers it
  int countdown_ms = 0;                    // 0: no countdown
  bool show_bar = false;
  bool lock = false;
  int tick_ms = 1000;  // the countdown's tick; shorter only in tests
};
// Raw result of a dialog that ran out its countdown.
inline constexpr int kCountdownResult = 0x7FFFFFFF;

class Presenter {
 public:
  virtual ~Presenter() = default;
  // A modal message box; returns the answer code (1 = OK).
  virtual int MessageBox(const std::string& caption, const std::string& text, unsigned flags) = 0;
  // Creates the program's main progress window (not yet shown).
  virtual std::unique_ptr<ProgressWindow> CreateProgressWindow() = 0;
  // Processes pending window messages until none is left.
  virtual void ProcessPendingEvents() = 0;
  // Runs the message loop until the user closes window (after an error was shown).
  virtual void RunUntilClosed(ProgressWindow& window) = 0;
  // Shows a timed dialog modally; returns its raw result: a button's result, 0 when
  // closed without one, or kCountdownResult.
  virtual int ShowTimedDialog(const TimedDialogRequest& request) = 0;
  // The application's title (caption of the error box).
  virtual std::string ApplicationTitle() const = 0;
  // Whether boxes and dialogs appear on a screen, where someone may be reading them, rather
  // than as lines on a console, where the last line is what a script reads.
  virtual bool HasDisplay() const { return true; }
};

// The presenter of the running program, for code far from main() that must show a box
// (the program launcher's failure message). Set once by main(); tests install a fake.
// Not owned. Null until set.
Presenter* CurrentPresenter();
void SetCurrentPresenter(Presenter* presenter);

// Picks the Qt presenter when a display can be reached, else the console presenter.
// argc/argv must outlive the presenter (Qt keeps references to them).
std::unique_ptr<Presenter> CreatePresenter(int& argc, char** argv);
std::unique_ptr<Presenter> CreateConsolePresenter();

}  // namespace imgsync::ui

#endif  // IMGSYNC_UI_UI_H_
