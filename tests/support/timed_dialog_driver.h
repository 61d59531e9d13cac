// Test-only helpers that answer modal Qt dialogs from inside their own event
// loop.
#ifndef IMGSYNC_TESTS_SUPPORT_TIMED_DIALOG_DRIVER_H_
#define IMGSYNC_TESTS_SUPPORT_TIMED_DIALOG_DRIVER_H_

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>

namespace imgsync::test_support {

// Destroys the test program's application object after the last test, before
// static destruction: left alive until exit, fontconfig's caches show up as
// leaks under LeakSanitizer. Registered once per test program that includes
// this header.
class QtApplicationTeardown : public ::testing::Environment {
 public:
  void TearDown() override { delete QApplication::instance(); }
};
inline ::testing::Environment* const kQtApplicationTeardown =
    ::testing::AddGlobalTestEnvironment(new QtApplicationTeardown);

// The test program's QApplication, made on first use; QtApplicationTeardown
// ends it.
inline void EnsureQtApplication() {
  if (QApplication::instance() != nullptr) return;
  static int argc = 1;
  static char name[] = "imgsync-tests";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);  // owned by QtApplicationTeardown
}

// Calls action from the event loop once condition holds, checking every few
// milliseconds. After 10 s it gives up, records a failure and hides the modal
// dialog so the test ends.
class Poller : public std::enable_shared_from_this<Poller> {
 public:
  Poller(std::function<bool()> condition, std::function<void()> action)
      : condition_(std::move(condition)), action_(std::move(action)) {
    clock_.start();
  }
  void Tick() {
    if (condition_()) {
      action_();
      return;
    }
    if (clock_.elapsed() > 10000) {
      ADD_FAILURE() << "the awaited dialog state never came";
      if (QWidget* w = QApplication::activeModalWidget()) w->hide();
      return;
    }
    QTimer::singleShot(5, [self = shared_from_this()] { self->Tick(); });
  }

 private:
  std::function<bool()> condition_;
  std::function<void()> action_;
  QElapsedTimer clock_;
};

inline void WhenTrue(std::function<bool()> condition, std::function<void()> action) {
  auto poller = std::make_shared<Poller>(std::move(condition), std::move(action));
  QTimer::singleShot(0, [poller] { poller->Tick(); });
}

inline QDialog* ActiveDialog() { return qobject_cast<QDialog*>(QApplication::activeModalWidget()); }

// Runs action on the next modal dialog once it is shown.
inline void WhenDialogShown(std::function<void(QDialog&)> action) {
  WhenTrue([] { return ActiveDialog() != nullptr && ActiveDialog()->isVisible(); },
           [action] { action(*ActiveDialog()); });
}

inline QPushButton* Button(QDialog& dialog, const char* name) {
  return dialog.findChild<QPushButton*>(name);
}

inline void PressEscape(QDialog& dialog) {
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(&dialog, &esc);
}

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_TIMED_DIALOG_DRIVER_H_
