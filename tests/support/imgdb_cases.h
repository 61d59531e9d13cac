// The cases of imgdb that hold on every platform, written once and run by both drivers: the
// POSIX program (tests/imgdb_tool) and imgdb.exe under Windows (tests/win32). A driver says
// only how a program is started and what it printed.
#ifndef IMGSYNC_TESTS_SUPPORT_IMGDB_CASES_H_
#define IMGSYNC_TESTS_SUPPORT_IMGDB_CASES_H_

#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/test_support.h"

namespace imgsync::test_support {

// A finished run of a program.
struct ProgramRun {
  int exit_code = -1;
  std::string out, err;   // line ends as on POSIX ("\n")
  std::string out_bytes;  // standard output as written
};

class ImgdbDriver {
 public:
  virtual ~ImgdbDriver() = default;
  [[nodiscard]] virtual ProgramRun Imgdb(const std::vector<std::string>& args) = 0;
  // imgsync, run as a script runs it (no window), from source into destination.
  [[nodiscard]] virtual ProgramRun Imgsync(const std::string& source,
                                           const std::string& destination) = 0;
};

// A database written by an imgsync run: rows go into a source file, and imgsync copies them
// into a new file dir/name, which is returned. A run that fails fails the current test.
std::string WrittenByImgsync(ImgdbDriver& driver, const TempDir& dir, const std::string& name,
                             const std::vector<ImageRow>& rows);

// Each case is a whole test; a driver's test calls it, and may check more after it.
namespace imgdb_cases {

void InfoDescribesFilesWrittenByImgsyncAndOlderOnes(ImgdbDriver& driver);
void VerifyPassesAGoodFileAndTellsDamageFromAWrongPassword(ImgdbDriver& driver);
void ListGivesCodeTimeAndSizeInCodeOrder(ImgdbDriver& driver);
void ExportAndImportKeepImagesAndTheirTimes(ImgdbDriver& driver);
void SyncWritesWhatImgsyncWritesAndReportsTheOutcome(ImgdbDriver& driver);
void EveryErrorIsOneLineWithItsExitStatus(ImgdbDriver& driver);

}  // namespace imgdb_cases
}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_IMGDB_CASES_H_
