// The Qt presenter under the offscreen platform (ctest sets QT_QPA_PLATFORM=offscreen).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdlib>
#include <string>

#include "platform/env.h"
#include "platform/stop_request.h"
#include "support/timed_dialog_driver.h"
#include "ui/qt/progress_window_qt.h"
#include "ui/qt/qt_presenter.h"

namespace imgsync::ui {
namespace {

class QtPresenterTest : public ::testing::Test {
 protected:
  void SetUp() override { imgsync::test_support::EnsureQtApplication(); }
};

TEST_F(QtPresenterTest, WindowHasItsDesignTimeSettings) {
  QtProgressWindow window;
  Tfmain& form = window.form();
  EXPECT_EQ(form.objectName(), "Tfmain");
  EXPECT_EQ(form.windowTitle(), "Nada");
  EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(form.size(), QSize(320, 50));
  EXPECT_EQ(form.findChild<QProgressBar*>("pbar"), form.pbar);
  EXPECT_EQ(form.findChild<QStatusBar*>("StatusBar1"), form.StatusBar1);
  EXPECT_EQ(form.pbar->minimum(), 0);
  EXPECT_EQ(form.pbar->maximum(), 100);
  EXPECT_EQ(form.pbar->value(), 0);
  EXPECT_EQ(window.StatusText(), "Atualização banco imagens ZPW");
  EXPECT_FALSE(form.isVisible());

  window.Show();
  EXPECT_TRUE(form.isVisible());
  // Above the status bar, the bar fills the width.
  EXPECT_EQ(form.pbar->geometry(), QRect(0, 0, 320, 28));
  EXPECT_EQ(form.StatusBar1->geometry(), QRect(0, 28, 320, 22));
  const QRect screen = form.screen()->geometry();
  EXPECT_LE(std::abs(form.frameGeometry().center().x() - screen.center().x()), 1);
  EXPECT_LE(std::abs(form.frameGeometry().center().y() - screen.center().y()), 1);
}

TEST_F(QtPresenterTest, BarHasA32BitRangeAndKeepsThePositionInIt) {
  QtProgressWindow window;
  QProgressBar* pbar = window.form().pbar;
  window.SetBarMaximum(2147483647);
  window.SetBarPosition(1000000000);
  EXPECT_EQ(window.BarPosition(), 1000000000);
  EXPECT_EQ(pbar->value(), 1000000000);

  window.SetBarMaximum(120000);
  window.SetBarPosition(70000);
  EXPECT_EQ(pbar->value(), 70000);
  window.SetBarPosition(130000);  // beyond the maximum: clamped, not ignored
  EXPECT_EQ(window.BarPosition(), 120000);
  EXPECT_EQ(pbar->value(), 120000);
  window.SetBarPosition(-3);
  EXPECT_EQ(window.BarPosition(), 0);
  window.SetBarPosition(90000);
  window.SetBarMaximum(50);  // shrinking the range pulls the position in
  EXPECT_EQ(window.BarPosition(), 50);
  EXPECT_EQ(pbar->value(), 50);
  window.SetBarMaximum(0);  // an empty source: an empty bar, no busy animation
  EXPECT_EQ(window.BarMaximum(), 0);
  EXPECT_EQ(window.BarPosition(), 0);
  EXPECT_NE(pbar->minimum(), pbar->maximum());
}

// Saves the window as it looks during a run: IMGSYNC_SCREENSHOT_DIR, else the folder of
// the test program (inside the build folder).
TEST_F(QtPresenterTest, RendersTheBarAndTheStatusText) {
  QtPresenter presenter(/*modal=*/false);
  auto window = presenter.CreateProgressWindow();
  window->Show();
  window->SetBarMaximum(120);
  window->SetBarPosition(60);
  window->SetStatusText("Processada(60/120)");
  presenter.ProcessPendingEvents();
  EXPECT_EQ(window->StatusText(), "Processada(60/120)");

  Tfmain& form = static_cast<QtProgressWindow&>(*window).form();
  const QImage image = form.grab().toImage();
  ASSERT_FALSE(image.isNull());
  const char* dir = std::getenv("IMGSYNC_SCREENSHOT_DIR");
  std::string folder = dir ? dir : platform::Env::Default()->ExecutablePath();
  if (!dir) folder.resize(folder.rfind('/'));
  const std::string path = folder + "/progress_window.png";
  EXPECT_TRUE(image.save(QString::fromStdString(path), "PNG")) << path;

  // Half the bar is filled: its left and right quarters are drawn differently.
  const qreal ratio = image.devicePixelRatio();
  const auto at = [&](int x, int y) { return image.pixel(int(x * ratio), int(y * ratio)); };
  EXPECT_NE(at(80, 14), at(240, 14));
}

TEST_F(QtPresenterTest, MessageBoxCarriesCaptionTextIconAndTopmostFlag) {
  auto usage =
      QtPresenter::BuildMessageBox("Usage", "imgsync <b>x</b>\r\nFormat: imgsync", 0x40040);
  EXPECT_EQ(usage->windowTitle(), "Usage");
  EXPECT_EQ(usage->text(), "imgsync <b>x</b>\nFormat: imgsync");
  EXPECT_EQ(usage->textFormat(), Qt::PlainText);  // a command line is never markup
  EXPECT_EQ(usage->icon(), QMessageBox::Information);
  EXPECT_EQ(usage->standardButtons(), QMessageBox::Ok);
  EXPECT_TRUE(usage->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(usage->parent(), nullptr);

  auto error = QtPresenter::BuildMessageBox("imgsync", "Falhou.", 0x10);
  EXPECT_EQ(error->icon(), QMessageBox::Critical);
  EXPECT_FALSE(error->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(QtPresenter::BuildMessageBox("t", "x", 0x30)->icon(), QMessageBox::Warning);
}

// Modal mode under offscreen is allowed here only because the test answers every box.
TEST_F(QtPresenterTest, ModalBoxAndWindowWaitForTheUser) {
  QtPresenter presenter(/*modal=*/true);
  bool clicked = false;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      box->button(QMessageBox::Ok)->click();
      clicked = true;
    }
  });
  answer.start(10);
  EXPECT_EQ(presenter.MessageBox("imgsync", "Falhou.", 0x10), 1);
  EXPECT_TRUE(clicked);
  answer.stop();

  auto window = presenter.CreateProgressWindow();
  window->Show();
  Tfmain& form = static_cast<QtProgressWindow&>(*window).form();
  // While a run works in the window, a close asks the run to stop and the window stays.
  platform::ClearStopRequest();
  EXPECT_FALSE(form.close());
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(platform::StopRequested());
  platform::ClearStopRequest();
  // After an error, waiting for the user, the close is a close.
  QTimer::singleShot(20, &form, [&form] { form.close(); });
  presenter.RunUntilClosed(*window);
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(platform::StopRequested());
}

// Loaded as imgsync's module, the window has its own copy of the platform library: a close
// during a run must reach the stop request it is handed, the program's, and not that copy.
int g_handed_stop_requests = 0;

TEST_F(QtPresenterTest, CloseDuringARunCallsTheStopRequestItWasHanded) {
  platform::ClearStopRequest();
  g_handed_stop_requests = 0;
  QtProgressWindow window([] { ++g_handed_stop_requests; });
  window.Show();
  EXPECT_FALSE(window.form().close());
  EXPECT_EQ(g_handed_stop_requests, 1);
  EXPECT_FALSE(platform::StopRequested());
}

TEST_F(QtPresenterTest, WithoutModalModeNothingWaits) {
  QtPresenter presenter(/*modal=*/false);
  EXPECT_EQ(presenter.MessageBox("Usage", "Source not found!", 0x40040), 1);
  auto window = presenter.CreateProgressWindow();
  window->Show();
  presenter.RunUntilClosed(*window);  // returns at once: nobody could close it
  TimedDialogRequest request;
  request.countdown_ms = 5000;
  EXPECT_EQ(presenter.ShowTimedDialog(request), kCountdownResult);
}

}  // namespace
}  // namespace imgsync::ui
