// Runs the built imgsync binary ($IMGSYNC_BINARY) in console mode, as a user over SSH would.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace imgsync {
namespace {

using testing::ReadAll;
using testing::TempDir;

struct RunResult {
  int exit_code = -1;
  std::string out, err;
};

// Starts the binary with args and no display, stdin from /dev/null, and waits for it.
RunResult RunImgsync(const TempDir& dir, const std::vector<std::string>& args) {
  const char* binary = std::getenv("IMGSYNC_BINARY");
  EXPECT_NE(binary, nullptr) << "IMGSYNC_BINARY is not set";
  if (binary == nullptr) return {};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("QT_QPA_PLATFORM=") || entry.starts_with("DISPLAY=") ||
        entry.starts_with("WAYLAND_DISPLAY=")) {
      continue;
    }
    env_text.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string out_path = dir.File("stdout.txt"), err_path = dir.File("stderr.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, binary, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  RunResult result;
  if (rc != 0) return result;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadAll(out_path);
  result.err = ReadAll(err_path);
  return result;
}

TEST(ImgsyncBinaryTest, UsageShowsTheCommandLineWithItsArgumentsQuotedAsNeeded) {
  TempDir dir;
  const char* binary = std::getenv("IMGSYNC_BINARY");
  ASSERT_NE(binary, nullptr);
  const RunResult r = RunImgsync(dir, {"a b", "c", "", "d\te"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("Usage: ") + binary +
                       " \"a b\" c \"\" \"d\te\"\nFormat: imgsync Source.DB Destiny.DB\n");
}

TEST(ImgsyncBinaryTest, MissingOrFolderPathsShowTheirBoxAndOpenNothing) {
  TempDir dir;
  testing::WriteAll(dir.File("dest.db"), "");
  std::filesystem::create_directory(dir.File("folder"));
  struct Case {
    std::string source, destination, err;
  };
  const Case cases[] = {
      {dir.File("missing.db"), dir.File("also missing.db"), "Usage: Source not found!\n"},
      {dir.File("folder"), dir.File("dest.db"), "Usage: Source not found!\n"},
      {dir.File("dest.db"), dir.File("folder"), "Usage: Destiny not found!\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunImgsync(dir, {c.source, c.destination});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(ReadAll(dir.File("dest.db")), "");
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db")));
}

}  // namespace
}  // namespace imgsync
