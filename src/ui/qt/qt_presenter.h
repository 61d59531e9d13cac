// The presenter for a desktop: Qt Widgets message boxes and the progress window.
#ifndef IMGSYNC_UI_QT_QT_PRESENTER_H_
#define IMGSYNC_UI_QT_QT_PRESENTER_H_

#include <QApplication>
#include <QMessageBox>
#include <memory>

#include "platform/stop_request.h"
#include "ui/ui.h"

namespace imgsync::ui {

class QtPresenter final : public Presenter {
 public:
  // Creates the application object (seeing only argv0, so that no parameter of ours is
  // taken as a Qt option) and a presenter owning it. argv0 must outlive the presenter.
  // request_stop: what closing a window of this presenter during a run calls.
  static std::unique_ptr<QtPresenter> CreateWithApplication(
      char* argv0, void (*request_stop)() = platform::RequestStop);

  // Uses the QApplication that already exists (tests). modal: whether boxes, dialogs and
  // RunUntilClosed run their own event loop. Without it nothing waits for an answer: boxes
  // are printed to stderr and answered OK, dialogs take their console form, and
  // RunUntilClosed returns at once. Under the offscreen platform nobody could answer, so
  // only a test that answers the dialog itself may pass true there.
  explicit QtPresenter(bool modal);
  ~QtPresenter() override;

  int MessageBox(const std::string& caption, const std::string& text, unsigned flags) override;
  std::unique_ptr<ProgressWindow> CreateProgressWindow() override;
  void ProcessPendingEvents() override;
  void RunUntilClosed(ProgressWindow& window) override;
  int ShowTimedDialog(const TimedDialogRequest& request) override;
  std::string ApplicationTitle() const override;

  // The box MessageBox would show: no owner, the caption, plain text, one OK button, the
  // icon of the flags, on top of other windows with the topmost flag.
  static std::unique_ptr<QMessageBox> BuildMessageBox(const std::string& caption,
                                                      const std::string& text, unsigned flags);

 private:
  QtPresenter(std::unique_ptr<int> argc, std::unique_ptr<char*[]> argv, void (*request_stop)());

  // Declared before app_: QApplication keeps references to them until it is destroyed.
  std::unique_ptr<int> argc_;
  std::unique_ptr<char*[]> argv_;
  std::unique_ptr<QApplication> app_;  // null when the application object is not ours
  bool modal_;
  void (*request_stop_)() = platform::RequestStop;
};

// The Qt presenter when a display answers (or the offscreen platform is asked for), else
// null: the caller takes the console. Sets up what Qt needs from the environment first.
std::unique_ptr<QtPresenter> CreateQtPresenterIfDisplay(char* argv0, void (*request_stop)());

}  // namespace imgsync::ui

#endif  // IMGSYNC_UI_QT_QT_PRESENTER_H_
