// Runs the built imgsync binary ($IMGSYNC_BINARY) in console mode, as a user over SSH would.
#ifndef IMGSYNC_TESTS_E2E_RUN_IMGSYNC_H_
#define IMGSYNC_TESTS_E2E_RUN_IMGSYNC_H_

#include <string>
#include <vector>

#include "support/test_support.h"

namespace imgsync::testing {

struct RunResult {
  int exit_code = -1;
  std::string out, err;
};

// Starts the binary with args and no display, stdin from /dev/null, and waits for it; its
// output goes through files in dir. extra_env entries ("NAME=value") are added to the
// child's environment. A binary that cannot be started fails the current test.
RunResult RunImgsync(const TempDir& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra_env = {});

}  // namespace imgsync::testing

#endif  // IMGSYNC_TESTS_E2E_RUN_IMGSYNC_H_
