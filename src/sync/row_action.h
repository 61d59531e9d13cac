// The copy run's decision for one source row, shared with tools that predict a
// run.
#ifndef IMGSYNC_SYNC_ROW_ACTION_H_
#define IMGSYNC_SYNC_ROW_ACTION_H_

#include "imagedb/value_forms.h"

namespace imgsync::sync {

enum class RowAction { kInsert, kUpdate, kSkip };

// A code the destination lacks is inserted; a destination row is overwritten
// unless its last-edit time is at or after the source's (times that cannot be
// ordered overwrite too). Both times as the connection reads them: no value is
// 0.
inline RowAction DecideRowAction(bool in_destination, imagedb::DateTime source,
                                 imagedb::DateTime destination) {
  if (!in_destination) return RowAction::kInsert;
  return destination >= source ? RowAction::kSkip : RowAction::kUpdate;
}

}  // namespace imgsync::sync

#endif  // IMGSYNC_SYNC_ROW_ACTION_H_
