// The copy run: brings the destination image database up to date from the source.
#ifndef IMGSYNC_SYNC_COPY_IMAGES_H_
#define IMGSYNC_SYNC_COPY_IMAGES_H_

#include <cstdint>
#include <string>

#include "sync/progress_view.h"

namespace imgsync::sync {

// How a run ended. Every kind but kNone and kError ends with its "FAIL:" status text.
enum class RunFailure {
  kNone,             // committed: "Processo concluido com sucesso"
  kSameFile,         // one file given as source and destination; neither was opened
  kPasswordSetting,  // the installation's password setting does not decode; nothing opened
  kOpenSource,       // the source cannot be opened as an image database
  kOpenDestination,  // the destination cannot be opened, or another program holds it
  kStructure,        // the destination's structure check found it closed
  kStopped,          // the user or the system asked the run to stop; the copy rolled back
  kError,            // a data-access error left the run; no status text of its own
};

// What one run did. The counts are of rows written (or skipped) by the loop; whether the
// written ones stayed in the destination is rows_committed.
struct RunTally {
  int64_t inserted = 0;
  int64_t updated = 0;
  int64_t skipped = 0;
  int64_t image_bytes = 0;  // of the images written
  // The structure check added IMG_LASTEDIT and committed it, whatever came after.
  bool migrated = false;
  // The rows counted as inserted and updated are in the destination: the run succeeded, or
  // an error ended it and the clean-up's commit kept what was written before. False after a
  // stop (rolled back) or a failed commit (SQLite rolled the file back).
  bool rows_committed = false;
};

struct RunOutcome {
  RunFailure failure = RunFailure::kNone;
  // The file the failure concerns: the source or the destination as given; for kError the
  // one the failing step was reading or writing. Empty for kNone, kStopped and
  // kPasswordSetting.
  std::string path;
  // kPasswordSetting: the setting's error text; kError: the error's message.
  std::string message;
  RunTally tally;

  bool succeeded() const { return failure == RunFailure::kNone; }
};

// The status text the run shows for outcome: the success text or the "FAIL:" text. kError
// shows none (the caller shows the error); for it this is the message after the file,
// "<path>: <message>".
std::string StatusText(const RunOutcome& outcome);

// One sentence, in the user's language, on what the run left in the destination; true for
// the outcome it is given (e.g. the destination was not changed, or the rows written before
// an error are kept).
std::string DataSentence(const RunOutcome& outcome);

// Reports every stage through view and returns how the run ended; never throws a
// data-access error: one that leaves the run is caught after everything is released (what
// was written is committed) and returned as kError.
[[nodiscard]] RunOutcome CopyImages(const std::string& source, const std::string& destination,
                                    ProgressView& view);

}  // namespace imgsync::sync

#endif  // IMGSYNC_SYNC_COPY_IMAGES_H_
