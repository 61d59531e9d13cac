// Runs a built program (imgsync, imgdb) or a system tool as a child process, the way a user
// over SSH would: no display, no controlling terminal, with a watchdog. POSIX only.
#ifndef IMGSYNC_TESTS_SUPPORT_RUN_PROGRAM_H_
#define IMGSYNC_TESTS_SUPPORT_RUN_PROGRAM_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace imgsync::testing {

struct RunResult {
  bool started = false;
  bool hung = false;    // still running at the limit, then killed
  bool killed = false;  // killed on purpose by kill_when
  int exit_code = -1;   // 128 + signal when a signal ended it
  std::string out, err;
};

struct RunOptions {
  std::string input;                   // standard input
  std::vector<std::string> extra_env;  // "NAME=value", added after the display is removed
  int limit_seconds = 300;
  // Sees the standard output so far after every chunk; true kills the child at once.
  std::function<bool(const std::string&)> kill_when;

  RunOptions& Input(std::string text) {
    input = std::move(text);
    return *this;
  }
  RunOptions& Env(std::string entry) {
    extra_env.push_back(std::move(entry));
    return *this;
  }
  RunOptions& Limit(int seconds) {
    limit_seconds = seconds;
    return *this;
  }
  RunOptions& KillWhen(std::function<bool(const std::string&)> predicate) {
    kill_when = std::move(predicate);
    return *this;
  }
};

// program: a path, or a name looked up in PATH. A program that cannot be started fails the
// current test.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// The built imgsync: $IMGSYNC_BINARY, which ctest sets.
std::string ImgsyncBinary();
inline RunResult RunImgsync(const std::vector<std::string>& args,
                            const RunOptions& options = {}) {
  return RunProgram(ImgsyncBinary(), args, options);
}

}  // namespace imgsync::testing

#endif  // IMGSYNC_TESTS_SUPPORT_RUN_PROGRAM_H_
