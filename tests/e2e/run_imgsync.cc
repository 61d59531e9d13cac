/*
 * Starts the imgsync binary named by IMGSYNC_BINARY as a child process. The child gets the
 * caller's environment without its display variables, plus extra_env. Its stdin comes from
 * /dev/null, and stdout and stderr go to files in dir. The function waits for the child and
 * returns its exit code and both outputs. A missing variable, a failed spawn or a failed wait is
 * recorded as a test failure and returns a RunResult whose exit_code stays -1.
 */
#include "e2e/run_imgsync.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace imgsync::testing {

RunResult RunImgsync(const TempDir& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env) {
  const char* binary = std::getenv("IMGSYNC_BINARY");
  EXPECT_NE(binary, nullptr) << "IMGSYNC_BINARY is not set";
  if (binary == nullptr) return {};
  std::vector<std::string> env_text;
  // Dropping the display variables stops the child from reaching a display. Because extra_env is
  // appended afterwards, a caller can still set DISPLAY.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.starts_with("QT_QPA_PLATFORM=") || entry.starts_with("DISPLAY=") ||
        entry.starts_with("WAYLAND_DISPLAY=")) {
      continue;
    }
    env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  // The pointers refer into env_text's strings, so env_text must not change until posix_spawn has
  // returned; the same applies to argv below.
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
  // O_TRUNC keeps output from an earlier run in the same dir out of this result.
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
  // waitpid is retried when a signal interrupts it. Any other error ends the run with a failure.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return result;
    }
  }
  // A child killed by a signal is reported as 128 plus the signal number, the way shells report
  // it: SIGKILL (9) gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadAll(out_path);
  result.err = ReadAll(err_path);
  return result;
}

}  // namespace imgsync::testing
