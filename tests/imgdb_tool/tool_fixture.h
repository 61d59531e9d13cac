// Runs the built imgdb, imgsync and the system's sqlite3 shell as child
// processes, on files in a test's own folder.
#ifndef IMGSYNC_TESTS_IMGDB_TOOL_TOOL_FIXTURE_H_
#define IMGSYNC_TESTS_IMGDB_TOOL_TOOL_FIXTURE_H_

#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/test_support.h"

namespace imgsync::testing {

struct RunResult {
  int exit_code = -1;
  std::string out, err;
};

// program: a path, or a name looked up in PATH. input is standard input
// (through a file). Runs without a display and waits for the end.
RunResult RunProgram(const TempDir& dir, const std::string& program,
                     const std::vector<std::string>& args,
                     const std::string& input = "");

std::string ImgdbBinary();
std::string ImgsyncBinary();
// The extension's path without ".so", as a user types it after .load.
std::string ExtensionPath();

inline RunResult Imgdb(const TempDir& dir,
                       const std::vector<std::string>& args) {
  return RunProgram(dir, ImgdbBinary(), args);
}
// Lines of text (without their ends).
std::vector<std::string> Lines(const std::string& text);

// A database written by an imgsync run: rows go into a source file, and imgsync
// copies them into a new destination file at name, which is returned.
std::string WrittenByImgsync(const TempDir& dir, const std::string& name,
                             const std::vector<ImageRow>& rows);

}  // namespace imgsync::testing

#endif  // IMGSYNC_TESTS_IMGDB_TOOL_TOOL_FIXTURE_H_
