/*
 * Implements the desktop presenter on Qt Widgets. CreateWithApplication builds a one-entry
 * argument vector that holds only argv0 and passes it to the private constructor, which creates
 * the QApplication; the public constructor reuses an application that already exists. The modal_
 * flag, false under the offscreen platform, decides whether message boxes, timed dialogs and
 * RunUntilClosed run a Qt event loop or fall back to stderr and the console dialog. Progress
 * windows receive the presenter's stop callback, so closing one during a run asks that run to
 * stop.
 */
#include "ui/qt/qt_presenter.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <cstdio>

#include "platform/env.h"
#include "ui/qt/progress_window_qt.h"
#include "ui/timed_dialog.h"
#include "ui/ui_internal.h"

namespace imgsync::ui {
namespace {

// Converts from the local 8-bit encoding and turns both CR LF and lone CR into LF, so "a\r\nb\rc"
// becomes the three lines a, b and c.
QString BoxText(const std::string& text) {
  QString s = QString::fromLocal8Bit(text.data(), text.size());
  s.replace("\r\n", "\n");
  s.replace('\r', '\n');
  return s;
}

// Only the bits under 0xF0 pick the icon, so flags 0x34 give Warning, and any high nibble other
// than 1 to 4 gives no icon.
QMessageBox::Icon BoxIcon(unsigned flags) {
  switch (flags & 0xF0) {
    case 0x10:
      return QMessageBox::Critical;
    case 0x20:
      return QMessageBox::Question;
    case 0x30:
      return QMessageBox::Warning;
    case 0x40:
      return QMessageBox::Information;
    default:
      return QMessageBox::NoIcon;
  }
}

}  // namespace

std::unique_ptr<QtPresenter> QtPresenter::CreateWithApplication(char* argv0,
                                                                void (*request_stop)()) {
  auto argc = std::make_unique<int>(1);
  auto argv = std::make_unique<char*[]>(2);
  argv[0] = argv0;
  // The vector ends with a null entry, as C argument vectors do.
  argv[1] = nullptr;
  return std::unique_ptr<QtPresenter>(
      new QtPresenter(std::move(argc), std::move(argv), request_stop));
}

QtPresenter::QtPresenter(std::unique_ptr<int> argc, std::unique_ptr<char*[]> argv,
                         void (*request_stop)())
    : argc_(std::move(argc)), argv_(std::move(argv)), request_stop_(request_stop) {
  app_ = std::make_unique<QApplication>(*argc_, argv_.get());
  // Set only after the application exists, because the platform name is known only from then on.
  modal_ = QGuiApplication::platformName() != "offscreen";
}

QtPresenter::QtPresenter(bool modal) : modal_(modal) {}

QtPresenter::~QtPresenter() = default;

std::unique_ptr<QMessageBox> QtPresenter::BuildMessageBox(const std::string& caption,
                                                          const std::string& text, unsigned flags) {
  auto box = std::make_unique<QMessageBox>(BoxIcon(flags),
                                           QString::fromLocal8Bit(caption.data(), caption.size()),
                                           BoxText(text), QMessageBox::Ok, nullptr);
  // The text may carry the raw command line; it must never be read as markup.
  box->setTextFormat(Qt::PlainText);
  box->setWindowFlag(Qt::WindowStaysOnTopHint, (flags & kMbTopmost) != 0);
  return box;
}

int QtPresenter::MessageBox(const std::string& caption, const std::string& text, unsigned flags) {
  // Without modality nothing waits: the box becomes one stderr line and is answered OK at once.
  if (!modal_) {
    std::fprintf(stderr, "%s\n", ConsoleBoxLine(caption, text).c_str());
    std::fflush(stderr);
    return kIdOk;
  }
  auto box = BuildMessageBox(caption, text, flags);
  box->exec();
  return kIdOk;  // the box has only the OK button; closing it answers the same
}

std::unique_ptr<ProgressWindow> QtPresenter::CreateProgressWindow() {
  return std::make_unique<QtProgressWindow>(request_stop_);
}

void QtPresenter::ProcessPendingEvents() {
  // Posted events are delivered first, then pending events are processed once; neither call waits
  // for new ones.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QtPresenter::RunUntilClosed(ProgressWindow& window) {
  auto* qt_window = dynamic_cast<QtProgressWindow*>(&window);
  if (!modal_ || qt_window == nullptr) return;
  Tfmain& form = qt_window->form();
  if (!form.isVisible()) qt_window->Show();
  QEventLoop loop;
  // While on_close is set the form accepts a close and ends this loop; it is cleared afterwards
  // because it refers to the local loop.
  form.on_close = [&loop] { loop.quit(); };
  loop.exec();
  form.on_close = nullptr;
}

int QtPresenter::ShowTimedDialog(const TimedDialogRequest& request) {
  // Non-modal mode takes the console dialog with interactive false, which reads no input.
  if (!modal_) return RunConsoleTimedDialog(request, false);
  return RunQtTimedDialog(request);
}

std::string QtPresenter::ApplicationTitle() const {
  platform::Env* env = platform::Env::Default();
  return ApplicationTitleFromPath(env->ExecutablePath(), env->Paths());
}

}  // namespace imgsync::ui
