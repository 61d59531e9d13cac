// Runs a built Windows program (imgsync.exe, imgdb.exe, the extension host) as a child
// process and reads back what it wrote, as tests/support/run_program.h does on POSIX: by
// default with no console at all, as a scheduled task or a service starts it.
#ifndef IMGSYNC_TESTS_WIN32_SUPPORT_RUN_EXE_H_
#define IMGSYNC_TESTS_WIN32_SUPPORT_RUN_EXE_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/db_fixture.h"
#include "support/imgdb_cases.h"
#include "support/imgdb_output.h"
#include "support/test_support.h"

namespace imgsync::test_support {

struct ExeResult {
  bool started = false;
  bool hung = false;  // still running at the limit, then ended
  unsigned long exit_code = 0xFFFFFFFF;
  std::string out, err;   // standard output and error, "\r\n" read as "\n"
  std::string out_bytes;  // standard output as written
  std::string console;    // what the pseudo console showed (ExeOptions::typed)
};

struct ExeOptions {
  // Set for the child only.
  std::vector<std::pair<std::string, std::string>> env;
  std::string folder;  // its current folder; empty: this process's
  // Runs it in a pseudo console of its own (what a terminal window gives a program) and
  // types this text there; its standard output and error still go to out and err.
  std::optional<std::string> typed;
  int limit_ms = 120000;
};

// A built program's Windows path: $variable when set, else built (the build's own path, a
// POSIX one that Wine sees on drive Z:).
std::string ProgramPath(const char* variable, const std::string& built);

// args quoted as the C run-time splits them again.
ExeResult RunExe(const std::string& exe, const std::vector<std::string>& args,
                 const ExeOptions& options = {});

// The programs of this build: $IMGSYNC_BINARY and $IMGDB_BINARY when set.
std::string ImgsyncExe();
std::string ImgdbExe();

// imgdb.exe and imgsync.exe (its console form) of this build, for the cases shared with the
// POSIX imgdb.
ImgdbDriver& BuiltExes();

// A database written by an imgsync.exe run (its console form): rows go into a source file,
// and imgsync.exe copies them into a new file dir\name, which is returned.
std::string WrittenByImgsyncExe(const TempDir& dir, const std::string& name,
                                const std::vector<ImageRow>& rows);

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_WIN32_SUPPORT_RUN_EXE_H_
