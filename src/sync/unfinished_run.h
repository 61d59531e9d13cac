// The destination is written without a rollback journal, so a run that stops while it
// writes (an I/O error, a full disk, the process killed) can leave pages half written,
// often pages that later runs never read: those runs would then report success over a
// damaged file. A marker file beside the destination says that a run may have written to
// it and did not end well; the next run checks the whole file before it writes again.
#ifndef IMGSYNC_SYNC_UNFINISHED_RUN_H_
#define IMGSYNC_SYNC_UNFINISHED_RUN_H_

#include <string>

#include "imagedb/connection.h"
#include "sync/progress_view.h"

namespace imgsync::sync {

class UnfinishedRunMarker {
 public:
  explicit UnfinishedRunMarker(const std::string& destination);

  bool Present() const;
  // False when the marker cannot be written (a folder that only allows writing the
  // database itself); the run then goes on unguarded, as it did before markers existed.
  bool Set();
  // Only after a run that ended well: its last commit went through.
  void Clear();

 private:
  std::string path_;
};

// SQLite's integrity check over the whole destination: "ok", or the first problem it
// found (also when the check cannot even read the file). Window messages are processed
// while it runs, since on a big file it takes a while.
std::string CheckDestinationIntegrity(imagedb::Connection& destination, ProgressView& view);

// The error that stops a run on a destination that an earlier run left damaged.
std::string DamagedDestinationMessage(const std::string& problem);

}  // namespace imgsync::sync

#endif  // IMGSYNC_SYNC_UNFINISHED_RUN_H_
