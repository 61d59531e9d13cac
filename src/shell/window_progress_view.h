// The copy run's view of the progress window.
#ifndef IMGSYNC_SHELL_WINDOW_PROGRESS_VIEW_H_
#define IMGSYNC_SHELL_WINDOW_PROGRESS_VIEW_H_

#include "platform/stop_request.h"
#include "sync/progress_view.h"
#include "ui/ui.h"

namespace imgsync::shell {

// Not owning; window and presenter must outlive the view.
class WindowProgressView final : public sync::ProgressView {
 public:
  WindowProgressView(ui::Presenter& presenter, ui::ProgressWindow& window)
      : presenter_(presenter), window_(window) {}

  // The text is set first and then pending events are processed, so the window repaints
  // and shows it at once although the run never returns to the event loop.
  void ShowStatus(const std::string& text) override {
    window_.SetStatusText(text);
    presenter_.ProcessPendingEvents();
  }
  void SetBarMaximum(int32_t maximum) override { window_.SetBarMaximum(maximum); }
  int32_t BarMaximum() override { return window_.BarMaximum(); }
  void SetBarPosition(int32_t position) override { window_.SetBarPosition(position); }
  int32_t BarPosition() override { return window_.BarPosition(); }
  void ProcessMessages() override { presenter_.ProcessPendingEvents(); }
  bool StopRequested() override { return platform::StopRequested(); }

 private:
  ui::Presenter& presenter_;
  ui::ProgressWindow& window_;
};

}  // namespace imgsync::shell

#endif  // IMGSYNC_SHELL_WINDOW_PROGRESS_VIEW_H_
