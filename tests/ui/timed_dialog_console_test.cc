// The console timed dialog when nobody can answer (standard input not a
// terminal).
#include <gtest/gtest.h>

#include <stdexcept>

#include "ui/timed_dialog.h"

namespace imgsync::ui {
namespace {

TEST(ConsoleTimedDialogTest, PrintsTheDialogAndAnswersWithoutBlocking) {
  struct Case {
    int countdown_ms;
    bool lock;
    int expected;
  };
  // A running-out countdown answers as its end; a lock's end and no countdown
  // answer Esc.
  for (const Case& c :
       {Case{0, false, 2}, Case{5000, false, kCountdownResult}, Case{5000, true, 2}}) {
    SCOPED_TRACE(c.countdown_ms);
    TimedDialogRequest desc;
    desc.message = "Falha ao executar/x";
    desc.caption = "Erro de execução";
    desc.buttons = {{"OK", "&Ok", 1, true}, {"CANCEL", "&Cancelar", 2, false}};
    desc.escape_result = 2;
    desc.countdown_ms = c.countdown_ms;
    desc.lock = c.lock;
    ::testing::internal::CaptureStderr();
    const int result = RunConsoleTimedDialog(desc, /*interactive=*/false);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.expected);
    EXPECT_NE(printed.find("Erro de execução: Falha ao executar/x"), std::string::npos);
    EXPECT_NE(printed.find("[Ok] [Cancelar]"), std::string::npos);
  }
  TimedDialogRequest negative;
  negative.countdown_ms = -1;
  EXPECT_THROW(RunConsoleTimedDialog(negative, false), std::invalid_argument);
}

}  // namespace
}  // namespace imgsync::ui
