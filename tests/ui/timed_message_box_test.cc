// From the flag word to the dialog description, and from the raw result to the
// answer, seen through a presenter that records what it is asked to show.
#include "ui/timed_message_box.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "support/fake_presenter.h"

namespace imgsync::ui {
namespace {

using ui::DialogType;
using ui::kCountdownResult;
using ui::TimedDialogRequest;

// The fake presenter records every request it gets and answers with the value set by
// SetNextAnswer.
class TimedMessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::SetCurrentPresenter(&presenter_); }
  void TearDown() override { ui::SetCurrentPresenter(nullptr); }
  test_support::FakePresenter presenter_;
};

TEST_F(TimedMessageBoxTest, FlagWordChoosesButtonsDefaultIconEscapeAndExpiryAnswer) {
  struct Case {
    uint32_t flags;
    std::vector<std::string> captions;  // display order
    int default_button;                 // 0-based; -1: none marked
    DialogType type;
    int escape_result;
    int expiry_answer;
  };
  // Each row gives a flag word with its expected captions, 0-based default index, type, escape
  // result and answer on expiry.
  const Case cases[] = {
      // Top-most and task-modal bits change nothing.
      {0x42010, {"&Ok"}, 0, DialogType::kError, 1, 1},
      {0x124, {"&Sim", "&Não"}, 1, DialogType::kConfirmation, 7, 7},
      {0x5, {"&Cancelar", "&Repetir"}, 0, DialogType::kInformation, 2, 2},
      {0x1, {"&Ok", "&Cancelar"}, 0, DialogType::kInformation, 2, 2},
      {0x2, {"&Abortar", "&Repetir", "&Ignorar"}, 0, DialogType::kInformation, 0, 5},
      {0x223, {"&Sim", "&Não", "&Cancelar"}, 2, DialogType::kConfirmation, 2, 2},
      {0x34, {"&Sim", "&Não"}, 0, DialogType::kWarning, 7, 7},
      {0x16, {"&Sim", "&Não"}, 0, DialogType::kError, 7, 7},
      {0x47, {"&Sim", "&Não"}, 0, DialogType::kInformation, 7, 7},
      // 0x300 asks for a fourth button; two buttons leave none marked.
      {0x301, {"&Ok", "&Cancelar"}, -1, DialogType::kInformation, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.flags);
    presenter_.timed_dialogs.clear();
    // Answering kCountdownResult makes the dialog behave as if the countdown ran out, so the
    // return value is the expiry answer.
    presenter_.SetNextAnswer(kCountdownResult);
    EXPECT_EQ(TimedMessageBox("msg", "cap", c.flags, 3000, CountdownLock::kNone), c.expiry_answer);
    ASSERT_EQ(presenter_.timed_dialogs.size(), 1u);
    const TimedDialogRequest& desc = presenter_.timed_dialogs[0];
    EXPECT_EQ(desc.message, "msg");
    EXPECT_EQ(desc.caption, "cap");
    EXPECT_EQ(desc.type, c.type);
    EXPECT_EQ(desc.escape_result, c.escape_result);
    EXPECT_EQ(desc.countdown_ms, 3000);
    EXPECT_TRUE(desc.show_bar);
    // The bar is always shown and the tick is fixed at 1000 ms, whatever the flags are.
    EXPECT_EQ(desc.tick_ms, 1000);
    ASSERT_EQ(desc.buttons.size(), c.captions.size());
    for (size_t i = 0; i < c.captions.size(); ++i) {
      EXPECT_EQ(desc.buttons[i].caption, c.captions[i]);
      EXPECT_EQ(desc.buttons[i].is_default, static_cast<int>(i) == c.default_button) << i;
    }
  }
}

TEST_F(TimedMessageBoxTest, RawResultsTranslateToAnswers) {
  struct Case {
    int raw;
    int answer;
  };
  for (const Case& c :
       {Case{0, 2}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 4}, Case{5, 5}, Case{6, 6},
        Case{7, 7}, Case{8, 6}, Case{9, 9}, Case{10, 10}, Case{kCountdownResult, 2}}) {
    presenter_.SetNextAnswer(c.raw);
    EXPECT_EQ(TimedMessageBox("m", "c", 0x1, 0, CountdownLock::kNone), c.answer) << c.raw;
  }
}

TEST_F(TimedMessageBoxTest, ButtonTableNamesResultsAndOrder) {
  // The names are given in any order and any letter case. They are shown upper-cased in one fixed
  // order, and the default index 11 counts in that order from 1, so HELP, the eleventh, is marked.
  presenter_.SetNextAnswer(0);
  (void)ShowTimedDialog("m", "c", DialogType::kInformation,
                        {"help", "YesToAll", "NOTOALL", "all", "ignore", "retry", "abort", "cancel",
                         "ok", "no", "yes"},
                        11, 0, CountdownBar::kHidden, CountdownLock::kNone);
  ASSERT_EQ(presenter_.timed_dialogs.size(), 1u);
  const auto& buttons = presenter_.timed_dialogs[0].buttons;
  const std::vector<ui::TimedDialogButton> expected = {{"YES", "&Sim", 6, false},
                                                       {"NO", "&Não", 7, false},
                                                       {"OK", "&Ok", 1, false},
                                                       {"CANCEL", "&Cancelar", 2, false},
                                                       {"ABORT", "&Abortar", 3, false},
                                                       {"RETRY", "&Repetir", 4, false},
                                                       {"IGNORE", "&Ignorar", 5, false},
                                                       {"ALL", "&Todos", 8, false},
                                                       {"NOTOALL", "Não a To&dos", 9, false},
                                                       {"YESTOALL", "Si&m a Todos", 10, false},
                                                       {"HELP", "A&juda", 0, true}};
  ASSERT_EQ(buttons.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(buttons[i].name, expected[i].name);
    EXPECT_EQ(buttons[i].caption, expected[i].caption);
    EXPECT_EQ(buttons[i].result, expected[i].result);
    EXPECT_EQ(buttons[i].is_default, expected[i].is_default) << i;
  }
}

TEST_F(TimedMessageBoxTest, CountdownBarAndLockReachTheDialog) {
  (void)TimedMessageBox("m", "c", 0, 0, CountdownLock::kUntilEnd);
  (void)TimedMessageBox("m", "c", 0, 2000, CountdownLock::kUntilEnd);
  (void)TimedMessageBox("m", "c", 0, 2000, CountdownLock::kNone);
  // One request is recorded for each of the three calls.
  ASSERT_EQ(presenter_.timed_dialogs.size(), 3u);
  // A lock without countdown would never open: it is dropped.
  EXPECT_FALSE(presenter_.timed_dialogs[0].lock);
  EXPECT_FALSE(presenter_.timed_dialogs[0].show_bar);
  EXPECT_TRUE(presenter_.timed_dialogs[1].lock);
  // With a countdown of 2000 ms, the lock is kept and the bar is shown.
  EXPECT_TRUE(presenter_.timed_dialogs[1].show_bar);
  EXPECT_FALSE(presenter_.timed_dialogs[2].lock);
}

TEST_F(TimedMessageBoxTest, NegativeCountdownRaisesBeforeAnythingIsShown) {
  EXPECT_THROW((void)TimedMessageBox("m", "c", 0, -1, CountdownLock::kNone), std::invalid_argument);
  EXPECT_THROW((void)ShowTimedDialog("m", "c", DialogType::kError, {"OK"}, 1, -5,
                                     CountdownBar::kShown, CountdownLock::kUntilEnd),
               std::invalid_argument);
  // Both negative countdowns throw before the presenter is asked to show anything.
  EXPECT_TRUE(presenter_.timed_dialogs.empty());
}

}  // namespace
}  // namespace imgsync::ui
