// Starting programs and recognising running ones, with real processes in
// temporary folders.
#include "environment/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/ascii.h"
#include "support/fake_presenter.h"
#include "support/test_support.h"
#include "ui/ui.h"

namespace imgsync::environment {
namespace {

namespace fs = std::filesystem;
using imgsync::test_support::ReadAll;
using imgsync::test_support::TempDir;
using imgsync::test_support::WriteAll;

// The owner gets read, write and execute, so the script can be started directly by path.
void WriteScript(const std::string& path, const std::string& body) {
  WriteAll(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

// A program that writes its arguments, one a line, to record (complete once it
// exists).
void WriteRecorder(const std::string& path, const std::string& record) {
  // The arguments go to a .part file that is then renamed, so a reader that sees record never sees
  // a partial list. Each argument is on its own line, so no arguments leave an empty file.
  WriteScript(path, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record +
                        ".part'\nmv '" + record + ".part' '" + record + "'\n");
}

bool WaitForFile(const std::string& path) {
  return test_support::WaitFor([&] { return fs::exists(path); });
}

class ProcessTest : public ::testing::Test {
 protected:
  // Error dialogs from RunProgram go to the fake presenter, where the tests can read them. The
  // program sits in a folder with a blank so the path must be quoted to start.
  void SetUp() override {
    ui::SetCurrentPresenter(&presenter_);
    fs::create_directory(dir_.File("with blank"));
    program_ = dir_.File("with blank/prog");
    record_ = dir_.File("args");
  }
  // The presenter is cleared so nothing keeps pointing at presenter_ once the fixture is
  // destroyed.
  void TearDown() override { ui::SetCurrentPresenter(nullptr); }
  TempDir dir_;
  test_support::FakePresenter presenter_;
  std::string program_, record_;
};

TEST_F(ProcessTest, ProcessCreationPassesQuotedPathAndParameters) {
  WriteRecorder(program_, record_);
  struct Case {
    std::string parameters;
    std::string recorded;
  };
  // Parameters are split like a command line: quotes keep "b c" as one argument, a double blank
  // gives no empty argument, and an empty string gives no arguments.
  for (const Case& c : {Case{"-v", "-v\n"}, Case{"", ""}, Case{"-a \"b c\"  d", "-a\nb c\nd\n"}}) {
    SCOPED_TRACE(c.parameters);
    fs::remove(record_);
    EXPECT_TRUE(RunProgram(program_, Wait::kYes, StartForm::kCreateProcess, c.parameters));
    EXPECT_EQ(ReadAll(record_), c.recorded);
  }
  EXPECT_TRUE(presenter_.timed_dialogs.empty());
}

// With Wait::kYes the call returns only after the 0.3 s sleep and the touch are done.
TEST_F(ProcessTest, WaitReturnsAfterTheProgramEndedWithoutWaitAtOnce) {
  const std::string done = dir_.File("done"), go = dir_.File("go");
  WriteScript(program_, "sleep 0.3; touch '" + done + "'\n");
  EXPECT_TRUE(RunProgram(program_, Wait::kYes, StartForm::kCreateProcess, ""));
  EXPECT_TRUE(fs::exists(done));

  // Without wait the program cannot finish before the test lets it go.
  fs::remove(done);
  // The script polls for go up to 500 times at 0.02 s, about 10 s, so it cannot finish before the
  // test writes go.
  WriteScript(program_, "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 500 ]; do sleep 0.02; " +
                            "i=$((i+1)); done; touch '" + done + "'\n");
  EXPECT_TRUE(RunProgram(program_, Wait::kNo, StartForm::kCreateProcess, ""));
  EXPECT_FALSE(fs::exists(done));
  WriteAll(go, "");
  EXPECT_TRUE(WaitForFile(done));
}

// A program that cannot start gives false and one error dialog. The message joins the path
// straight after the text, with no separator, and the dialog has one Ok button, no countdown and
// no lock.
TEST_F(ProcessTest, ProgramThatCannotStartIsReportedAndGivesFalse) {
  const std::string missing = dir_.File("missing.exe");
  EXPECT_FALSE(RunProgram(missing, Wait::kYes, StartForm::kCreateProcess, "-v"));
  ASSERT_EQ(presenter_.timed_dialogs.size(), 1u);
  const ui::TimedDialogRequest& box = presenter_.timed_dialogs[0];
  EXPECT_EQ(box.caption, "Erro de execução");
  EXPECT_EQ(box.message, "Falha ao executar" + missing);
  EXPECT_EQ(box.type, ui::DialogType::kError);
  ASSERT_EQ(box.buttons.size(), 1u);
  EXPECT_EQ(box.buttons[0].caption, "&Ok");
  EXPECT_EQ(box.countdown_ms, 0);
  EXPECT_FALSE(box.lock);
}

// The shell form takes a quoted path and still splits the parameters into three arguments. A
// missing program under this form returns true and shows no dialog, even with wait.
TEST_F(ProcessTest, ShellFormStartsTheQuotedProgramAndNeverReports) {
  WriteRecorder(program_, record_);
  EXPECT_TRUE(RunProgram("\"" + program_ + "\"", Wait::kNo, StartForm::kShellOpen, "-a -p 3051"));
  ASSERT_TRUE(WaitForFile(record_));
  EXPECT_EQ(ReadAll(record_), "-a\n-p\n3051\n");

  EXPECT_TRUE(
      RunProgram("\"" + dir_.File("missing") + "\"", Wait::kYes, StartForm::kShellOpen, "-x"));
  EXPECT_TRUE(presenter_.timed_dialogs.empty());
}

// Ends the processes running from exe (started by this test), by their ids.
void EndProcessesOf(const std::string& exe) {
  // Each /proc entry's exe link gives that process's program. Entries that cannot be read, such as
  // other users' processes or ones that have ended, set ec and are skipped.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || target != exe) continue;
    ::kill(static_cast<pid_t>(std::stol(entry.path().filename().string())), SIGKILL);
  }
}

// sleep is copied into two folders under the same name. Ender's destructor kills the started copy
// even when an assertion ends the test early.
TEST_F(ProcessTest, RunningProgramIsFoundByFullPathPrefixInAnyLetterCase) {
  // A binary copy that does not fork, so exactly one process runs from its
  // path.
  fs::create_directories(dir_.File("Cat/firebird/bin"));
  fs::create_directories(dir_.File("Other/firebird/bin"));
  const std::string server = dir_.File("Cat/firebird/bin/SleeperCopy");
  const std::string elsewhere = dir_.File("Other/firebird/bin/SleeperCopy");
  fs::copy_file("/bin/sleep", server);
  fs::copy_file("/bin/sleep", elsewhere);
  ASSERT_FALSE(IsProcessRunning(server, true));
  ASSERT_TRUE(RunProgram(server, Wait::kNo, StartForm::kCreateProcess, "30"));
  struct Ender {
    std::string exe;
    ~Ender() { EndProcessesOf(exe); }
  } ender{server};

  (void)test_support::WaitFor([&] { return IsProcessRunning(server, true); });
  int count = -1;
  // An upper-case path still matches, so letter case is ignored, and count is set to 1.
  EXPECT_TRUE(IsProcessRunning(base::AsciiUpper(server), true, &count));
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(IsProcessRunning(server, true));
  // A folder prefix is enough to match.
  EXPECT_TRUE(IsProcessRunning(base::AsciiUpper(dir_.File("cat/")), true));
  // The same file name in another folder does not match, and count is set to 0.
  EXPECT_FALSE(IsProcessRunning(elsewhere, true, &count));
  EXPECT_EQ(count, 0);
  // Without full paths the entries are bare names.
  EXPECT_FALSE(IsProcessRunning(server, false));
  EXPECT_TRUE(IsProcessRunning("sleepercopy", false));
}

}  // namespace
}  // namespace imgsync::environment
