// The Qt timed dialog driven on the offscreen platform; ticks shortened through
// tick_ms.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <stdexcept>

#include "support/timed_dialog_driver.h"
#include "ui/timed_dialog.h"

namespace imgsync::ui {
namespace {

using test_support::ActiveDialog;
using test_support::Button;
using test_support::PressEscape;
using test_support::WhenDialogShown;
using test_support::WhenTrue;

// Builds a request with NO as the default button and an escape result of 7, NO's own result. It
// has no countdown, so the dialog has neither a bar nor a timer.
TimedDialogRequest YesNoDialog() {
  TimedDialogRequest desc;
  desc.message = "Continuar?";
  desc.caption = "Pergunta";
  desc.type = DialogType::kConfirmation;
  desc.buttons = {{"YES", "&Sim", 6, false}, {"NO", "&Não", 7, true}};
  desc.escape_result = 7;
  return desc;
}

// A tick_ms far below one second lets a countdown of several seconds end within milliseconds while
// the bar still counts whole seconds.
TimedDialogRequest OkCancelDialog(int countdown_ms, int tick_ms) {
  TimedDialogRequest desc;
  desc.message = "m";
  desc.caption = "c";
  desc.buttons = {{"OK", "&Ok", 1, true}, {"CANCEL", "&Cancelar", 2, false}};
  desc.escape_result = 2;
  desc.countdown_ms = countdown_ms;
  desc.show_bar = true;
  desc.tick_ms = tick_ms;
  return desc;
}

class QtTimedDialogTest : public ::testing::Test {
 protected:
  // Each test needs the application object before a dialog can be built.
  void SetUp() override { test_support::EnsureQtApplication(); }
};

TEST_F(QtTimedDialogTest, ShowsWhatItIsGivenAndAnswersTheClickedButton) {
  // The callback runs once the dialog is on screen; RunQtTimedDialog below returns only after the
  // dialog closes.
  WhenDialogShown([](QDialog& d) {
    EXPECT_EQ(d.windowTitle(), "Pergunta");
    EXPECT_EQ(d.findChild<QLabel*>("Message")->text(), "Continuar?");
    // The icon label's accessible name reflects the confirmation type.
    EXPECT_EQ(d.findChild<QLabel*>("Image")->accessibleName(), QString::fromUtf8("Confirmação"));
    EXPECT_EQ(Button(d, "YES")->text(), "&Sim");
    EXPECT_EQ(Button(d, "NO")->text(), QString::fromUtf8("&Não"));
    EXPECT_FALSE(Button(d, "YES")->isDefault());
    EXPECT_TRUE(Button(d, "NO")->isDefault());
    EXPECT_TRUE(Button(d, "YES")->isEnabled());
    // Focus starts on the default button, NO.
    EXPECT_EQ(d.focusWidget(), Button(d, "NO"));
    EXPECT_TRUE(d.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(d.findChild<QProgressBar*>("ProgressBar"), nullptr);
    // Without a countdown neither the bar nor the timer is created at all.
    EXPECT_EQ(d.findChild<QTimer*>("MsgTimer"), nullptr);
    Button(d, "YES")->click();
  });
  // The answer is the clicked button's result: 6 for YES.
  EXPECT_EQ(RunQtTimedDialog(YesNoDialog()), 6);
}

TEST_F(QtTimedDialogTest, EscapePressesItsButtonAndTheCloseCommandAnswersNothing) {
  WhenDialogShown([](QDialog& d) { PressEscape(d); });
  // Esc answers with the escape result, 7.
  EXPECT_EQ(RunQtTimedDialog(YesNoDialog()), 7);

  WhenDialogShown([](QDialog& d) { EXPECT_TRUE(d.close()); });
  // Closing through the window answers 0, not the escape result.
  EXPECT_EQ(RunQtTimedDialog(YesNoDialog()), 0);

  // Without Cancel, No or OK, Esc does nothing.
  TimedDialogRequest desc;
  desc.buttons = {{"ABORT", "&Abortar", 3, true}, {"RETRY", "&Repetir", 4, false}};
  WhenDialogShown([](QDialog& d) {
    PressEscape(d);
    // Esc left the dialog open because no button in this set answers to it.
    EXPECT_TRUE(d.isVisible());
    Button(d, "RETRY")->click();
  });
  EXPECT_EQ(RunQtTimedDialog(desc), 4);
}

TEST_F(QtTimedDialogTest, ClickBeforeTheCountdownEndsAnswersTheButton) {
  WhenDialogShown([](QDialog& d) { Button(d, "OK")->click(); });
  // A click while the countdown runs answers the button's own result, 1, not kCountdownResult.
  EXPECT_EQ(RunQtTimedDialog(OkCancelDialog(5000, 1000)), 1);
}

TEST_F(QtTimedDialogTest, CountdownWithoutLockClosesWithTheCountdownResult) {
  struct Case {
    int countdown_ms;
    bool show_bar;
    int bar_maximum;
    int ticks;
  };
  // The end comes after countdown div 1000 ticks, and after one tick under a
  // second.
  for (const Case& c : {Case{5000, true, 5, 5}, Case{800, true, 0, 1}, Case{1000, true, 1, 1},
                        Case{3000, false, 3, 3}}) {
    SCOPED_TRACE(c.countdown_ms);
    TimedDialogRequest desc = OkCancelDialog(c.countdown_ms, 10);
    // The bar is still created when show_bar is false; it is only hidden.
    desc.show_bar = c.show_bar;
    int ticks = 0;
    WhenDialogShown([&](QDialog& d) {
      auto* bar = d.findChild<QProgressBar*>("ProgressBar");
      ASSERT_NE(bar, nullptr);
      EXPECT_EQ(bar->maximum(), c.bar_maximum);
      EXPECT_EQ(bar->isVisible(), c.show_bar);
      EXPECT_TRUE(Button(d, "OK")->isEnabled());
      auto* timer = d.findChild<QTimer*>("MsgTimer");
      ASSERT_NE(timer, nullptr);
      // The counter connects after the dialog is shown and before the first tick, so it sees every
      // timeout.
      QObject::connect(timer, &QTimer::timeout, [&ticks] { ++ticks; });
    });
    EXPECT_EQ(RunQtTimedDialog(desc), kCountdownResult);
    EXPECT_EQ(ticks, c.ticks);
  }
}

TEST_F(QtTimedDialogTest, LockRefusesEveryCloseUntilTheCountdownEndsThenWaits) {
  TimedDialogRequest desc = YesNoDialog();
  desc.countdown_ms = 5000;
  desc.show_bar = true;
  // With tick_ms 100, a countdown of 5000 ms is five ticks, about half a second.
  desc.lock = true;
  desc.tick_ms = 100;
  bool waited = false;
  WhenDialogShown([&](QDialog& d) {
    EXPECT_FALSE(d.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(d.windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(d.windowFlags() & Qt::WindowMinMaxButtonsHint);
    // Under the lock no button can be used; both are disabled.
    EXPECT_FALSE(Button(d, "YES")->isEnabled());
    EXPECT_FALSE(Button(d, "NO")->isEnabled());
    PressEscape(d);
    EXPECT_FALSE(d.close());
    d.reject();
    d.accept();
    // Every way to close is tried (Esc, close, reject, accept, done and a click), and none ends
    // the dialog while the lock holds.
    d.done(6);
    Button(d, "YES")->click();
    EXPECT_TRUE(d.isVisible());

    // WhenTrue waits until YES is enabled, the sign that the lock has ended, then runs the checks.
    WhenTrue([&d] { return Button(d, "YES")->isEnabled(); },
             [&] {
               auto* bar = d.findChild<QProgressBar*>("ProgressBar");
               // At unlock the bar is full: its value has reached its maximum.
               EXPECT_EQ(bar->value(), bar->maximum());
               EXPECT_TRUE(Button(d, "NO")->isEnabled());
               // Unlocked, the dialog waits for the user well past the
               // countdown.
               QTimer::singleShot(500, [&] {
                 // Half a second after unlocking, the dialog must still be the active one and
                 // visible.
                 waited = ActiveDialog() == &d && d.isVisible();
                 Button(d, "YES")->click();
               });
             });
  });
  // The answer is the clicked YES, 6, not kCountdownResult: after a locked countdown the dialog
  // waits for a button.
  EXPECT_EQ(RunQtTimedDialog(desc), 6);
  EXPECT_TRUE(waited);
}

TEST_F(QtTimedDialogTest, LockWithoutCountdownIsAnOrdinaryDialog) {
  TimedDialogRequest desc = YesNoDialog();
  desc.lock = true;
  WhenDialogShown([](QDialog& d) {
    EXPECT_TRUE(Button(d, "YES")->isEnabled());
    EXPECT_TRUE(d.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_EQ(d.findChild<QProgressBar*>("ProgressBar"), nullptr);
    EXPECT_TRUE(d.close());
  });
  // Without a countdown the lock has no effect, and the close answers 0.
  EXPECT_EQ(RunQtTimedDialog(desc), 0);
}

TEST_F(QtTimedDialogTest, NegativeCountdownRaisesBeforeAnythingIsShown) {
  TimedDialogRequest desc = OkCancelDialog(-1, 10);
  EXPECT_THROW(RunQtTimedDialog(desc), std::invalid_argument);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // The request is rejected before any window is built or shown.
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(w->isVisible());
}

}  // namespace
}  // namespace imgsync::ui
