// Runs the built imgsync binary ($IMGSYNC_BINARY) in console mode (no display),
// with a watchdog: a run still going after the limit is killed and reported as
// hung.
#ifndef IMGSYNC_TESTS_ROBUST_BINARY_RUNNER_H_
#define IMGSYNC_TESTS_ROBUST_BINARY_RUNNER_H_

#include <functional>
#include <string>
#include <vector>

namespace imgsync::robust {

struct BinaryRun {
  bool started = false;
  bool hung = false;    // killed by the watchdog
  bool killed = false;  // killed on purpose by kill_when
  int exit_code = -1;   // 128 + signal when a signal ended it
  std::string out, err;
};

// kill_when (optional) sees the standard output so far after every chunk; when
// it returns true the process is killed with SIGKILL at once.
BinaryRun RunBinary(
    const std::vector<std::string>& args, int limit_seconds = 120,
    const std::function<bool(const std::string&)>& kill_when = nullptr);

}  // namespace imgsync::robust

#endif  // IMGSYNC_TESTS_ROBUST_BINARY_RUNNER_H_
