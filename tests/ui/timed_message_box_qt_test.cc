// The flag-word cases end to end: TimedMessageBox shown by the Qt dialog
// (offscreen) and answered by clicking.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>

#include "support/fake_presenter.h"
#include "support/timed_dialog_driver.h"
#include "ui/timed_dialog.h"
#include "ui/timed_message_box.h"

namespace imgsync::ui {
namespace {

using test_support::Button;
using test_support::WhenDialogShown;

// Every TimedMessageBox call here goes through a presenter whose timed dialogs are the real Qt
// dialogs.
class TimedMessageBoxQtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::EnsureQtApplication();
    // Every timed dialog is shown with the Qt implementation, as the desktop presenter
    // does.
    presenter_.dialog_answerer = ui::RunQtTimedDialog;
    ui::SetCurrentPresenter(&presenter_);
  }
  // The global presenter is cleared because presenter_ is destroyed with the fixture.
  void TearDown() override { ui::SetCurrentPresenter(nullptr); }
  test_support::FakePresenter presenter_;
};

TEST_F(TimedMessageBoxQtTest, FlagWordCasesOnScreen) {
  struct Case {
    uint32_t flags;
    std::vector<const char*> names;  // display order
    std::vector<const char*> captions;
    const char* default_name;  // nullptr: no button marked
    const char* icon;
    const char* click;
    int answer;
  };
  // Each row gives a flag word with its expected buttons in display order, captions, default
  // button, icon name, the button to click and the answer; in the last row no button is default.
  const Case cases[] = {
      {0x42010, {"OK"}, {"&Ok"}, "OK", "Erro", "OK", 1},
      {0x124, {"YES", "NO"}, {"&Sim", "&Não"}, "NO", "Confirmação", "YES", 6},
      {0x5, {"CANCEL", "RETRY"}, {"&Cancelar", "&Repetir"}, "CANCEL", "Informação", "RETRY", 4},
      {0x30, {"OK"}, {"&Ok"}, "OK", "Aviso", "OK", 1},
      {0x10, {"OK"}, {"&Ok"}, "OK", "Erro", "OK", 1},
      {0x40, {"OK"}, {"&Ok"}, "OK", "Informação", "OK", 1},
      {0x304, {"YES", "NO"}, {"&Sim", "&Não"}, nullptr, "Informação", "NO", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.flags);
    WhenDialogShown([&c](QDialog& d) {
      EXPECT_EQ(d.windowTitle(), "Título");
      EXPECT_EQ(d.findChild<QLabel*>("Image")->accessibleName(), QString::fromUtf8(c.icon));
      const QList<QPushButton*> buttons = d.findChildren<QPushButton*>();
      // The dialog must hold exactly the expected buttons, with no extra ones.
      ASSERT_EQ(static_cast<size_t>(buttons.size()), c.names.size());
      QPushButton* last = nullptr;
      for (size_t i = 0; i < c.names.size(); ++i) {
        QPushButton* b = Button(d, c.names[i]);
        ASSERT_NE(b, nullptr) << c.names[i];
        EXPECT_EQ(b->text(), QString::fromUtf8(c.captions[i]));
        // Only the named button is default; when there is none, every button must be non-default.
        EXPECT_EQ(b->isDefault(), c.default_name != nullptr && b == Button(d, c.default_name));
        // Shown left to right in display order.
        if (last != nullptr) {
          EXPECT_LT(last->x(), b->x());
        }
        last = b;
      }
      // Focus ends on the last button in display order, even where another button is the default,
      // as in the CANCEL and RETRY row.
      EXPECT_EQ(d.focusWidget(), last);
      EXPECT_EQ(d.findChild<QProgressBar*>("ProgressBar"), nullptr);
      Button(d, c.click)->click();
    });
    // With a countdown of 0 and no lock, no bar is shown and only the click ends the dialog.
    EXPECT_EQ(TimedMessageBox("Mensagem", "Título", c.flags, 0, CountdownLock::kNone), c.answer);
  }
}

TEST_F(TimedMessageBoxQtTest, ClosedWithoutAButtonAnswersCancel) {
  WhenDialogShown([](QDialog& d) { d.close(); });
  // The close gives a raw result of 0, which becomes kIdCancel.
  EXPECT_EQ(TimedMessageBox("m", "c", 0x4, 0, CountdownLock::kNone), kIdCancel);
}

}  // namespace
}  // namespace imgsync::ui
