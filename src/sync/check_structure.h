// The destination's structure check: adds the last-edit column that older versions lack.
#ifndef IMGSYNC_SYNC_CHECK_STRUCTURE_H_
#define IMGSYNC_SYNC_CHECK_STRUCTURE_H_

#include "imagedb/connection.h"
#include "sync/progress_view.h"

namespace imgsync::sync {

// False when connection is not open (nothing done). Otherwise makes sure table Imagens has
// IMG_LASTEDIT (any letter case): when missing, adds it, stamps every existing row with the
// file's last-write time ("yyyy-mm-dd hh:nn:ss", even seconds) and reopens the connection
// twice, so the change is committed; then true. The connection is open again on return.
// Data-access errors are not caught: they pass on (after the check's query is released);
// a column added before the error stays. *migrated (when given) becomes true once the added
// column and its stamp are committed, and is left alone otherwise.
bool CheckStructure(imagedb::Connection& connection, ProgressView& view, bool* migrated = nullptr);

}  // namespace imgsync::sync

#endif  // IMGSYNC_SYNC_CHECK_STRUCTURE_H_
