// The built shell extension, and databases written by imgsync for the tool's tests.
#ifndef IMGSYNC_TESTS_IMGDB_TOOL_TOOL_FIXTURE_H_
#define IMGSYNC_TESTS_IMGDB_TOOL_TOOL_FIXTURE_H_

#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/imgdb_cases.h"
#include "support/imgdb_output.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace imgsync::test_support {

// The extension's path without ".so", as a user types it after .load.
std::string ExtensionPath();

// The built imgdb and imgsync, for the cases shared with imgdb.exe.
ImgdbDriver& BuiltPrograms();

// A database written by an imgsync run: rows go into a source file, and imgsync
// copies them into a new destination file at name, which is returned.
inline std::string WrittenByImgsync(const TempDir& dir, const std::string& name,
                                    const std::vector<ImageRow>& rows) {
  return WrittenByImgsync(BuiltPrograms(), dir, name, rows);
}

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_IMGDB_TOOL_TOOL_FIXTURE_H_
