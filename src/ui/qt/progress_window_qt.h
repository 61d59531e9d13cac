// The program's main window drawn with Qt Widgets: a frameless 320 x 50 window with the
// progress bar `pbar` above the status bar `StatusBar1`.
#ifndef IMGSYNC_UI_QT_PROGRESS_WINDOW_QT_H_
#define IMGSYNC_UI_QT_PROGRESS_WINDOW_QT_H_

#include <QProgressBar>
#include <QStatusBar>
#include <QWidget>
#include <functional>
#include <memory>

#include "platform/stop_request.h"
#include "ui/ui.h"

namespace imgsync::ui {

// The form itself. Child widgets are owned by the form (Qt parent ownership).
class Tfmain final : public QWidget {
 public:
  // request_stop: what a close during a run calls.
  explicit Tfmain(void (*request_stop)() = platform::RequestStop);
  QProgressBar* pbar;
  QStatusBar* StatusBar1;
  // Called when the window is closed by the user or the system's close command. While it
  // is unset (a run is working) a close is refused and asks the run to stop instead.
  std::function<void()> on_close;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void (*request_stop_)();
};

// Needs a QApplication for its whole lifetime.
class QtProgressWindow final : public ProgressWindow {
 public:
  explicit QtProgressWindow(void (*request_stop)() = platform::RequestStop);
  ~QtProgressWindow() override;

  void Show() override;
  void SetStatusText(const std::string& text) override;
  std::string StatusText() const override;
  void SetBarMaximum(int32_t maximum) override;
  int32_t BarMaximum() const override { return maximum_; }
  void SetBarPosition(int32_t position) override;
  int32_t BarPosition() const override { return position_; }

  Tfmain& form() { return *form_; }

 private:
  void ApplyBar();

  std::unique_ptr<Tfmain> form_;
  // Kept here rather than read back from the QProgressBar: Qt ignores an out-of-range
  // value and resets the bar when its range shrinks below the value, whereas the position
  // must be clamped into the range.
  int32_t maximum_ = 100;
  int32_t position_ = 0;
};

}  // namespace imgsync::ui

#endif  // IMGSYNC_UI_QT_PROGRESS_WINDOW_QT_H_
