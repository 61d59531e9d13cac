// Runs a built program (imgsync, imgdb) or a system tool as a child process, the way a user
// over SSH would: no display, no controlling terminal, with a watchdog. POSIX only.
#ifndef IMGSYNC_TESTS_SUPPORT_RUN_PROGRAM_H_
#define IMGSYNC_TESTS_SUPPORT_RUN_PROGRAM_H_

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace imgsync::test_support {

struct RunResult {
  bool started = false;
  bool hung = false;    // still running at the limit, then killed
  bool killed = false;  // sent kill_signal on purpose (kill_when or kill_after_ms)
  int exit_code = -1;   // 128 + signal when a signal ended it
  std::string out, err;
  int64_t elapsed_ms = 0;    // from the start until it ended
  size_t out_at_signal = 0;  // bytes of standard output read when kill_signal was first sent
};

struct RunOptions {
  std::string input;                   // standard input
  std::vector<std::string> extra_env;  // "NAME=value", added after the display is removed
  int limit_seconds = 300;
  // Sees the standard output so far after every chunk; true sends kill_signal at once.
  std::function<bool(const std::string&)> kill_when;
  // Sends kill_signal this long after kill_when said so, instead of at once.
  int kill_when_delay_ms = 0;
  // Asked about every 0.1 ms while the child runs (about a file it writes, say); true sends
  // kill_signal at once.
  std::function<bool()> kill_when_polled;
  // Sends kill_signal this long after the start, unless kill_when sent it before (< 0: no).
  int kill_after_ms = -1;
  // What kill_when and kill_after_ms send: SIGKILL, or e.g. SIGTERM to ask for a stop.
  int kill_signal = SIGKILL;
  // Sends kill_signal once more this long after the first one, if the child still runs
  // (< 0: no): a second Ctrl+C or termination request, as an impatient user gives one.
  int repeat_after_ms = -1;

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
  RunOptions& KillWhen(std::function<bool(const std::string&)> predicate, int delay_ms) {
    kill_when = std::move(predicate);
    kill_when_delay_ms = delay_ms;
    return *this;
  }
  RunOptions& KillWhenPolled(std::function<bool()> predicate) {
    kill_when_polled = std::move(predicate);
    return *this;
  }
  RunOptions& KillAfterMs(int ms) {
    kill_after_ms = ms;
    return *this;
  }
  RunOptions& Signal(int signal_number) {
    kill_signal = signal_number;
    return *this;
  }
  RunOptions& RepeatAfterMs(int ms) {
    repeat_after_ms = ms;
    return *this;
  }
};

// program: a path, or a name looked up in PATH. A program that cannot be started fails the
// current test.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// The built programs: $IMGSYNC_BINARY or $IMGDB_BINARY when set (ctest sets the first), else
// where this build put them.
std::string ImgsyncBinary();
std::string ImgdbBinary();
inline RunResult RunImgsync(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return RunProgram(ImgsyncBinary(), args, options);
}
inline RunResult RunImgdb(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return RunProgram(ImgdbBinary(), args, options);
}

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_RUN_PROGRAM_H_
