// The built imgsync and its window module: Qt is mapped only when a display may be reachable,
// and a missing or broken module costs the window, not the run. What the process maps is read
// from the dynamic loader's own log (LD_DEBUG=files), which names every object it loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/test_support.h"

namespace imgsync {
namespace {

namespace fs = std::filesystem;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::TempDir;

constexpr char kSuccess[] = "Processo concluido com sucesso\n";

struct LoggedRun {
  RunResult result;
  std::string loader_log;  // every line the dynamic loader wrote, of every process it ran in
};

// Runs program on two empty files (a whole run: the destination gets the image table) with
// the loader logging into a folder of its own, so that standard error stays the program's.
LoggedRun RunLogged(const std::string& program, const std::vector<std::string>& env) {
  TempDir dir;
  test_support::WriteAll(dir.File("source.sqlite"), "");
  test_support::WriteAll(dir.File("dest.sqlite"), "");
  fs::create_directory(dir.File("log"));
  RunOptions options;
  options.Env("LD_DEBUG=files").Env("LD_DEBUG_OUTPUT=" + dir.File("log/ld"));
  for (const std::string& entry : env) options.Env(entry);
  LoggedRun run;
  run.result = test_support::RunProgram(
      program, {dir.File("source.sqlite"), dir.File("dest.sqlite")}, options);
  for (const fs::directory_entry& e : fs::directory_iterator(dir.File("log"))) {
    run.loader_log += test_support::ReadAll(e.path().string());
  }
  return run;
}

bool MapsQt(const LoggedRun& run) { return run.loader_log.find("libQt6") != std::string::npos; }

TEST(WindowModuleTest, QtIsMappedOnlyWhenADisplayMayBeReachable) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool qt;
    std::string out;  // the window takes the status texts; the console prints them
  };
  const Case cases[] = {
      {"no display variable: console mode", {}, false, kSuccess},
      {"offscreen asked for: the window", {"QT_QPA_PLATFORM=offscreen"}, true, ""},
      // Qt is tried, falls back to offscreen by itself, and the console takes over.
      {"a display that does not answer", {"DISPLAY=:77"}, true, kSuccess},
  };
  const std::string module = IMGSYNC_QT_MODULE_PATH;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LoggedRun run = RunLogged(test_support::ImgsyncBinary(), c.env);
    ASSERT_TRUE(run.result.started);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.result.err, "");
    if (c.out.empty()) {
      EXPECT_EQ(run.result.out, "");
    } else {
      EXPECT_TRUE(run.result.out.ends_with(c.out)) << run.result.out;
    }
    // The log is not empty either way: an empty one would prove nothing.
    EXPECT_NE(run.loader_log.find("libsqlite3"), std::string::npos) << run.loader_log;
    EXPECT_EQ(MapsQt(run), c.qt) << run.loader_log;
    EXPECT_EQ(run.loader_log.find(module) != std::string::npos, c.qt) << run.loader_log;
  }
}

// The program copied into a scratch root as the package lays it out: bin/imgsync and the
// module in IMGSYNC_QT_MODULE_DIR_FROM_BIN, found relative to the program's own folder.
TEST(WindowModuleTest, ModuleIsFoundBesideTheInstalledProgramAndItsAbsenceCostsOnlyTheWindow) {
  struct Case {
    const char* what;
    const char* module;  // what lies where the module belongs; null: nothing
    bool qt;
    const char* err_start;
  };
  const Case cases[] = {
      {"installed module", IMGSYNC_QT_MODULE_PATH, true, nullptr},
      {"no module", nullptr, false,
       "imgsync: no progress window (libimgsync_ui_qt.so is neither in "},
      {"a file that is no module", "", false, "imgsync: no progress window ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    fs::create_directories(root.File("bin"));
    const std::string program = root.File("bin/imgsync");
    fs::copy_file(test_support::ImgsyncBinary(), program);
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
    const fs::path module = fs::path(root.File("bin")) / IMGSYNC_QT_MODULE_DIR_FROM_BIN /
                            fs::path(IMGSYNC_QT_MODULE_PATH).filename();
    if (c.module != nullptr) {
      fs::create_directories(module.parent_path());
      if (*c.module != '\0') {
        fs::copy_file(c.module, module);
      } else {
        test_support::WriteAll(module.string(), "not an ELF file\n");
      }
    }
    const LoggedRun run = RunLogged(program, {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(run.result.started);
    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(MapsQt(run), c.qt) << run.loader_log;
    if (c.qt) {
      EXPECT_NE(run.loader_log.find(module.string()), std::string::npos) << run.loader_log;
      EXPECT_EQ(run.result.err, "");
      EXPECT_EQ(run.result.out, "");
    } else {
      // One line, then the run in console mode.
      EXPECT_TRUE(run.result.err.starts_with(c.err_start)) << run.result.err;
      EXPECT_TRUE(run.result.err.ends_with("; console mode\n")) << run.result.err;
      EXPECT_EQ(std::count(run.result.err.begin(), run.result.err.end(), '\n'), 1);
      EXPECT_TRUE(run.result.out.ends_with(kSuccess)) << run.result.out;
    }
  }
}

}  // namespace
}  // namespace imgsync
