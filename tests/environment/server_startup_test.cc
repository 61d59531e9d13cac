// Database server start-up in a test installation, with a stand-in server
// program placed where the real one would be.
#include "environment/server_startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "environment/process.h"
#include "support/install_fixture.h"
#include "ui/ui.h"

namespace imgsync::environment {
namespace {

namespace fs = std::filesystem;
using imgsync::test_support::ReadAll;
using imgsync::test_support::WaitFor;
using imgsync::test_support::WriteAll;

// Records the shell starts it is asked for, and does them.
class RecordingEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  void ShellOpen(const std::string& program, const std::string& parameters) override {
    starts.push_back(program + "|" + parameters);
    EnvWrapper::ShellOpen(program, parameters);
  }
  // One entry per start request. The tests clear it between cases so a count of 1 means exactly
  // one start.
  std::vector<std::string> starts;
};

// Fails the test on anything shown.
class SilentPresenter : public ui::Presenter {
 public:
  // Any message box fails the test. Returning 1 lets the code under test carry on, so later
  // expectations still run.
  int MessageBox(const std::string& c, const std::string& t, unsigned) override {
    ADD_FAILURE() << "message box " << c << ": " << t;
    return 1;
  }
  std::unique_ptr<ui::ProgressWindow> CreateProgressWindow() override { return nullptr; }
  void ProcessPendingEvents() override {}
  void RunUntilClosed(ui::ProgressWindow&) override {}
  int ShowTimedDialog(const ui::TimedDialogRequest& desc) override {
    ADD_FAILURE() << "dialog " << desc.caption << ": " << desc.message;
    return 1;
  }
  std::string ApplicationTitle() const override { return "imgsync"; }
};

class ServerStartupTest : public test_support::InstallFixture {
 protected:
  // The fixture's own SetUp runs first so that tmp_ and env_ exist. recording_ is then made the
  // default environment so every shell start made by StartDatabaseServer passes through it.
  void SetUp() override {
    InstallFixture::SetUp();
    platform::Env::SetDefaultForTesting(&recording_);
    ui::SetCurrentPresenter(&presenter_);
    server_ = tmp_.File("Catalog/firebird/bin/fbserver");
    record_ = tmp_.File("server-args");
  }
  // Reverses SetUp before the fixture tears down, so nothing is left pointing at this fixture's
  // presenter or its recording environment.
  void TearDown() override {
    ui::SetCurrentPresenter(nullptr);
    platform::Env::SetDefaultForTesting(&env_);
    InstallFixture::TearDown();
  }
  // The stand-in server: records its arguments, complete once the record file
  // exists.
  void PutStandIn(fs::perms perms = fs::perms::owner_all) {
    // The script writes into a ".part" file and renames it only when done. The record file
    // therefore appears whole, and waiting for it to exist never reads half of it.
    Put("Catalog/firebird/bin/fbserver", "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + record_ +
                                             ".part'\nmv '" + record_ + ".part' '" + record_ +
                                             "'\n");
    // The default owner_all makes the script executable. A test passes read and write only to get
    // a server that exists but cannot run.
    fs::permissions(server_, perms);
  }

  RecordingEnv recording_{&env_};
  SilentPresenter presenter_;
  std::string server_, record_;
};

TEST_F(ServerStartupTest, StartsTheServerAboveTheAppFolderWithItsPort) {
  struct Case {
    const char* ini;
    const char* args;
  };
  // Section and key names match in any letter case, and any nonzero ACTIVE counts as on. A PORT
  // that is missing or empty yields 0, so "[server]\nactive = 7\n" starts the server with "-a -p
  // 0".
  for (const Case& c : {Case{"[SERVER]\nACTIVE=1\nPORT=3051\n", "-a -p 3051"},
                        Case{"[server]\nactive = 7\n", "-a -p 0"},
                        Case{"[SERVER]\nACTIVE=1\nPORT=\n", "-a -p 0"}}) {
    SCOPED_TRACE(c.ini);
    // Each case must see only its own start, so the record file and the recorded starts from the
    // case before are removed.
    fs::remove(record_);
    recording_.starts.clear();
    Put("windows/onlconnect.ini", c.ini);
    PutStandIn();
    StartDatabaseServer();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(record_); }));
    EXPECT_EQ(ReadAll(record_), std::string(c.args) + "\n");
    ASSERT_EQ(recording_.starts.size(), 1u);
    // The server path reaches the shell wrapped in double quotes, with the port arguments after
    // the bar.
    EXPECT_EQ(recording_.starts[0], "\"" + server_ + "\"|" + c.args);
  }
}

TEST_F(ServerStartupTest, SettingsThatAskForNothingOrAreBadStartNothing) {
  PutStandIn();
  struct Case {
    const char* name;
    const char* ini;  // nullptr: no configuration file
  };
  const Case cases[] = {
      {"inactive", "[SERVER]\nACTIVE=0\nPORT=3051\n"},
      {"active no number", "[SERVER]\nACTIVE=yes\nPORT=3051\n"},
      {"no section", "[DATA]\npath=db.fdb\n"},
      {"no file", nullptr},
      {"port no number", "[SERVER]\nACTIVE=1\nPORT=30a51\n"},
      {"port beyond 32 bits", "[SERVER]\nACTIVE=1\nPORT=99999999999\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tmp_.File("windows/onlconnect.ini"));
    if (c.ini != nullptr) Put("windows/onlconnect.ini", c.ini);
    // The -7 sentinel shows that a failing read leaves the caller's port untouched.
    int32_t port = -7;
    EXPECT_FALSE(ReadServerSettings(&port));
    EXPECT_EQ(port, -7);
    StartDatabaseServer();
    EXPECT_TRUE(recording_.starts.empty());
  }
  // A configuration file that cannot be read as one.
  fs::remove(tmp_.File("windows/onlconnect.ini"));
  // A directory at the configuration path exists but cannot be read as a file.
  fs::create_directory(tmp_.File("windows/onlconnect.ini"));
  StartDatabaseServer();
  EXPECT_TRUE(recording_.starts.empty());
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(ServerStartupTest, MissingOrNonExecutableServerStartsNothingAndSaysNothing) {
  Put("windows/onlconnect.ini", "[SERVER]\nACTIVE=1\nPORT=3051\n");
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists);
    // SetUp writes no server, so the first pass has none at all. The second has a file without
    // execute permission.
    if (exists) PutStandIn(fs::perms::owner_read | fs::perms::owner_write);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    StartDatabaseServer();
    // Nothing reaches stdout or stderr, and SilentPresenter fails on any dialog, so both refusals
    // are silent.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(record_));
  }
}

TEST_F(ServerStartupTest, ServerAlreadyRunningFromThatFileIsNotStartedAgain) {
  Put("windows/onlconnect.ini", "[SERVER]\nACTIVE=1\nPORT=3051\n");
  // A binary copy runs from the server path, so /proc shows that path as its
  // executable.
  fs::create_directories(fs::path(server_).parent_path());
  fs::copy_file("/bin/sh", server_);
  const std::string stop = tmp_.File("stop");
  // The loop ends when the stop file appears or after 1000 rounds of 0.02 s, about 20 s, so a
  // failed test cannot leave it running for good.
  ASSERT_TRUE(platform::Env::Default()->CreateProcess(
      "\"" + server_ + "\" -c \"i=0; while [ ! -e '" + stop +
          "' ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done\"",
      false));
  ASSERT_TRUE(WaitFor([&] { return environment::IsProcessRunning(server_, true); }));
  StartDatabaseServer();
  EXPECT_TRUE(recording_.starts.empty());
  // Creating the stop file ends the loop. Waiting for the process to exit keeps it from outliving
  // the temporary folder.
  WriteAll(stop, "");
  EXPECT_TRUE(WaitFor([&] { return !environment::IsProcessRunning(server_, true); }));
}

TEST(ServerPathTest, IsInTheFolderAboveTheApplicationFolder) {
  // The path is worked out from the executable's folder: from C:\Cat\Update it goes up to C:\Cat
  // and then down into firebird\bin.
  test_support::WindowsEnv env;
  env.executable = "C:\\Cat\\Update\\imgsync.exe";
  platform::ScopedEnvOverride over(&env);
  // Resetting makes the folders be worked out again from the overridden environment rather than
  // from earlier state.
  ResetFoldersForTesting();
  EXPECT_EQ(DatabaseServerPath(), "C:\\Cat\\firebird\\bin\\fbserver.exe");
  // The layout marker moves BaseDir, not the server.
  env.AddFile("C:\\Cat\\Update\\layout.new");
  ResetFoldersForTesting();
  EXPECT_EQ(DatabaseServerPath(), "C:\\Cat\\firebird\\bin\\fbserver.exe");
  // The final reset keeps folders taken from this fake environment out of later tests.
  ResetFoldersForTesting();
}

}  // namespace
}  // namespace imgsync::environment
